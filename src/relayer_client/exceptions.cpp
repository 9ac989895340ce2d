/*
 * Builds the relayer errors and decides whether a failed submission may have arrived. An API error
 * is first reduced to a status and a message, from which both its text and its fields are set. The
 * arrival check combines the submission mark with the status or the stored cause.
 */
#include "relayer_client/exceptions.hpp"

#include <stdexcept>

#include "platform/net/errors.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::relayer_client {

bool RelayerClientException::may_have_reached_server() const noexcept {
  // The mark is tested first because a cause such as a read timeout may belong to an earlier
  // request, when nothing had been posted.
  if (!at_submission_) return false;
  return platform::net::may_have_reached_server(cause());
}

RelayerApiException::Parts RelayerApiException::make_parts(const std::optional<RelayerResponse>& resp,
                                                           const std::optional<Json>& error_msg) {
  if (error_msg) return Parts{std::nullopt, *error_msg};
  if (!resp) throw std::invalid_argument("invalid resp or error msg");
  Parts parts{resp->status_code, Json()};
  try {
    // A body that is not JSON, such as an HTML error page, is kept as plain text, so a parse
    // failure never hides the status.
    parts.error_msg = platform::value::parse_json(resp->body);
  } catch (const std::exception&) {
    parts.error_msg = resp->body;
  }
  return parts;
}

std::string RelayerApiException::text_of(const Parts& parts) {
  std::string text = "RelayerApiException[status_code=";
  text += parts.status_code ? std::to_string(*parts.status_code) : std::string("None");
  text += ", error_message=";
  text += platform::value::to_text(parts.error_msg);
  text += "]";
  return text;
}

RelayerApiException::RelayerApiException(const std::optional<RelayerResponse>& resp,
                                         const std::optional<Json>& error_msg, std::exception_ptr cause)
    : RelayerApiException(make_parts(resp, error_msg), std::move(cause)) {}

// The base class is initialized before the members, so the text is built while the message is
// still in place; only afterwards is it moved out.
RelayerApiException::RelayerApiException(Parts parts, std::exception_ptr cause)
    : RelayerClientException(text_of(parts), std::move(cause)),
      status_code_(parts.status_code),
      error_msg_(std::move(parts.error_msg)) {}

bool RelayerApiException::may_have_reached_server() const noexcept {
  if (!at_submission_) return false;
  if (status_code_) return true;  // the relayer answered
  return platform::net::may_have_reached_server(cause());
}

RelayerApiException RelayerApiException::as_submission_failure() const {
  // The mark is set on a copy, which keeps the text, status and cause; the original stays
  // unmarked.
  RelayerApiException copy(*this);
  copy.at_submission_ = true;
  return copy;
}

}  // namespace quillmoor::relayer_client
