#pragma once
// The relayer client's two error types.
#include <exception>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "relayer_client/json.hpp"

namespace quillmoor::relayer_client {

// An error of the relayer client's own checks; its text is the message alone.
class RelayerClientException : public platform::Error {
 public:
  explicit RelayerClientException(const std::string& msg, std::exception_ptr cause = nullptr)
      : platform::Error(msg, std::move(cause)), msg_(msg) {}

  const std::string& msg() const noexcept { return msg_; }
  const char* kind_name() const noexcept override { return "RelayerClientException"; }

  // True when the error came from the submission itself (the POST of a
  // transaction or a Safe creation was attempted); false for every failure
  // before it, when nothing was posted.
  bool at_submission() const noexcept { return at_submission_; }
  // False when the relayer certainly never received a submission: every
  // failure before it, and a submission that failed before a connection
  // carried it. A relayer answer (any status) counts as received.
  virtual bool may_have_reached_server() const noexcept;

 protected:
  bool at_submission_ = false;

 private:
  std::string msg_;
};

// The answer an API error is made from.
struct RelayerResponse {
  int status_code = 0;
  std::string body;
};

// The error of one HTTP exchange with the relayer. Made from an answer it
// holds the status and the body (decoded from JSON, else its text); made from
// a message it holds that message and no status (a message wins over an
// answer given with it). Giving neither throws std::invalid_argument
// "invalid resp or error msg". Its text is
// "RelayerApiException[status_code=<status or None>, error_message=<message>]".
class RelayerApiException : public RelayerClientException {
 public:
  explicit RelayerApiException(const std::optional<RelayerResponse>& resp = std::nullopt,
                               const std::optional<Json>& error_msg = std::nullopt, std::exception_ptr cause = nullptr);

  const char* kind_name() const noexcept override { return "RelayerApiException"; }
  const std::optional<int>& status_code() const noexcept { return status_code_; }
  const Json& error_msg() const noexcept { return error_msg_; }

  bool may_have_reached_server() const noexcept override;

  // The same error, marked as raised by the submission itself.
  RelayerApiException as_submission_failure() const;

 private:
  struct Parts {
    std::optional<int> status_code;
    Json error_msg;
  };
  RelayerApiException(Parts parts, std::exception_ptr cause);
  static Parts make_parts(const std::optional<RelayerResponse>& resp, const std::optional<Json>& error_msg);
  static std::string text_of(const Parts& parts);

  std::optional<int> status_code_;
  Json error_msg_;
};

}  // namespace quillmoor::relayer_client
