#pragma once
// The order-book client's errors. ZivaException is a refusal the client
// decides itself; ZivaApiException a failed call to the service. The layers
// above search the text form of a ZivaApiException for the service's words
// ("401", "fully filled", …), so that form is fixed:
//   ZivaApiException[status_code=<status or None>, error_message=<message>]
// where a text message stands as it is and a decoded JSON body in literal
// form ({'error': 'abc'}).
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/value/json.hpp"

namespace quillmoor::clob_client {

using Json = platform::value::Json;

class ZivaException : public std::runtime_error {
 public:
  explicit ZivaException(const std::string& message) : std::runtime_error(message), msg(message) {}
  // The message given at construction (empty for a ZivaApiException).
  std::string msg;

 protected:
  struct Rendered {};
  ZivaException(Rendered, const std::string& text) : std::runtime_error(text) {}
};

// The parts of an HTTP answer that a failed call keeps.
struct HttpAnswer {
  int status_code = 0;
  std::string text;  // the body as received
};

class ZivaApiException : public ZivaException {
 public:
  // From the service's answer: its status and its body decoded.
  explicit ZivaApiException(const HttpAnswer& resp);
  // Without an answer: no status, the caller's message ("Request exception!").
  explicit ZivaApiException(const std::string& error_msg);
  // Either: the answer wins over the message. Neither throws std::logic_error.
  ZivaApiException(const std::optional<HttpAnswer>& resp, const std::optional<std::string>& error_msg);

  // The answer's status; absent without an answer.
  std::optional<int> status_code;
  // The decoded JSON body, or the body's text when it is no JSON, or the
  // caller's message (texts are JSON strings).
  Json error_msg;

  // The body decoded as JSON, or its text when it does not decode.
  static Json _get_message(const HttpAnswer& resp);

 private:
  struct Parts {
    std::optional<int> status;
    Json message;
  };
  static Parts parts_of(const std::optional<HttpAnswer>& resp, const std::optional<std::string>& error_msg);
  explicit ZivaApiException(Parts parts);
  static std::string render(const std::optional<int>& status, const Json& message);
};

}  // namespace quillmoor::clob_client
