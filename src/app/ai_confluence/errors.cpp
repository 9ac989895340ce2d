// Model vote: the class names under which failed requests and reads are
// reported, the error text of a failed vote request and the class of a vote's
// error.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/ai_confluence/internal.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/json_text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::ai_confluence {

namespace value = platform::value;

// Puts failures into words that the rest of the program can store and compare: an exception
// becomes a class name or a "request_failed:" text, and an error text becomes one of a few
// classes. The two functions that take an exception rethrow it to find its type, so they need a
// pointer that is not null, and both leave the types they do not name to error_kind. The
// classifier works on text alone and relies on the spelling that _summarize_http_error gives a
// status.
std::string error_class_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::net::JsonDecodeError&) {
    return "JSONDecodeError";
  } catch (const platform::value::JsonParseError&) {
    return "JSONDecodeError";
  } catch (const WrongShapeError&) {
    return "TypeError";
  } catch (const nlohmann::json::type_error&) {
    return "TypeError";
  } catch (const MissingKeyError&) {
    return "KeyError";
  } catch (const nlohmann::json::out_of_range& e) {
    // 403: at() of a key the object does not hold; other ids are indexes.
    if (e.id == 403) return "KeyError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (...) {
  }
  return platform::net::error_kind(error);
}

namespace {

constexpr std::size_t MAX_DETAIL_CHARS = 200;

// Markers are in lower case because the text they are sought in has been lower-cased, and they
// match anywhere in it, the server's own words included.
constexpr std::string_view QUOTA_MARKERS[] = {"http_402", "http_429",    "credits",           "quota",
                                              "billing",  "rate limit", "insufficient funds"};
// "request_failed:http" takes in every status summary, so the quota markers must be tried before
// these: "request_failed:http_429" fits both lists.
constexpr std::string_view TRANSPORT_MARKERS[] = {"timeout", "connection", "connect",  "dns", "network",
                                                  "http_5",  "request_failed:http", "web_search_tool_unavailable"};
constexpr std::string_view OUTPUT_MARKERS[] = {"empty_response", "invalid_json", "invalid_json_shape",
                                               "unexpected_error", "low_signal_context_reason"};

// The body as UTF-8 text: every byte that starts no valid sequence reads as U+FFFD.
std::string body_text(std::string_view body) {
  if (value::is_valid_utf8(body)) return std::string(body);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    // Each step moves on by the length the decoder reports, so a good sequence is copied whole and
    // a bad byte costs one mark.
    const auto c = value::decode_utf8(body, at);
    value::append_utf8(out, c.cp);
    at += c.len;
  }
  return out;
}

}  // namespace

std::string _summarize_http_error(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const platform::net::HTTPStatusError& e) {
    std::string summary = "request_failed:http_" + std::to_string(e.status());
    const std::string body = body_text(e.body());
    // Trimming the whole body before the split drops leading blank lines, so the first line left
    // is one with text. The views below point into body, which must outlive them.
    const std::string_view trimmed = value::strip(body);
    if (!trimmed.empty()) {
      const auto lines = detail::split_lines(trimmed);
      // The second trim takes the spaces that stood before the line break, as in "Service
      // unavailable  \nlater".
      const std::string_view first = lines.empty() ? std::string_view() : value::strip(lines.front());
      if (!first.empty())
        summary += " | " + value::cp_slice(first, 0, static_cast<std::ptrdiff_t>(MAX_DETAIL_CHARS));
    }
    return summary;
  } catch (...) {
  }
  return "request_failed:" + platform::net::error_kind(exc);
}

// The first test that fits decides, so the order is part of the result. A missing, empty or blank
// error gives the empty class, and a text that fits no marker gives "other".
std::string _classify_web_verification_error(const std::optional<std::string>& error) {
  const std::string text = detail::working_text(error.value_or(std::string()));
  if (text.empty()) return "";
  if (text.find("missing_web_verification") != std::string::npos) return "bad_output";
  if (text.find(detail::MISSING_GROUNDED_EVIDENCE) != std::string::npos) return "grounding";
  if (detail::contains_any(text, QUOTA_MARKERS)) return "quota";
  if (detail::contains_any(text, TRANSPORT_MARKERS)) return "transport";
  if (detail::contains_any(text, OUTPUT_MARKERS)) return "bad_output";
  return "other";
}

}  // namespace quillmoor::app::ai_confluence
