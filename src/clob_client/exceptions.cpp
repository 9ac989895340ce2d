/*
 * Builds the exception for a failed service call. The public constructors first reduce their input
 * to a Parts value, status and message, and the private constructor turns that into the fixed text
 * and the public fields. Status and message thus reach the text and the fields from one source.
 */
#include "clob_client/exceptions.hpp"

#include "platform/value/text.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;

// The base class is initialised before the members, so render() reads the message before it is
// moved into error_msg.
ZivaApiException::ZivaApiException(Parts parts)
    : ZivaException(Rendered{}, render(parts.status, parts.message)),
      status_code(parts.status),
      error_msg(std::move(parts.message)) {}

ZivaApiException::ZivaApiException(const HttpAnswer& resp)
    : ZivaApiException(Parts{resp.status_code, _get_message(resp)}) {}

ZivaApiException::ZivaApiException(const std::string& error_msg)
    : ZivaApiException(Parts{std::nullopt, Json(error_msg)}) {}

ZivaApiException::ZivaApiException(const std::optional<HttpAnswer>& resp, const std::optional<std::string>& error_msg)
    : ZivaApiException(parts_of(resp, error_msg)) {}

ZivaApiException::Parts ZivaApiException::parts_of(const std::optional<HttpAnswer>& resp,
                                                   const std::optional<std::string>& error_msg) {
  if (resp) return {resp->status_code, _get_message(*resp)};
  if (error_msg) return {std::nullopt, Json(*error_msg)};
  throw std::logic_error("ZivaApiException needs an answer or a message");
}

Json ZivaApiException::_get_message(const HttpAnswer& resp) {
  try {
    return value::parse_json(resp.text);
  } catch (const std::exception&) {
    // An empty or plain-text body ends up here, so a bad body never hides the failed call behind a
    // parse error.
    return Json(resp.text);
  }
}

std::string ZivaApiException::render(const std::optional<int>& status, const Json& message) {
  std::string out = "ZivaApiException[status_code=";
  out += status ? std::to_string(*status) : "None";
  out += ", error_message=";
  out += value::to_text(message);
  out += "]";
  return out;
}

}  // namespace quillmoor::clob_client
