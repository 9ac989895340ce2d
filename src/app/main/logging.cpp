// Logging set-up: the console handler, its colours and the redaction filter.
#include "app/main/main.hpp"

#include <array>
#include <vector>

#include "platform/log/color_formatter.hpp"
#include "platform/value/regex.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// Compiled once, on the first call. Nothing bounds the match on the right, so a 64-digit hash
// loses its first 40 digits and keeps the last 24.
const value::Regex& ADDRESS_IN_TEXT_RE() {
  static const value::Regex re("(0x[a-fA-F0-9]{40})");
  return re;
}

constexpr std::array<const char*, 8> SENSITIVE_QUERY_PARAMS = {"user", "address", "wallet", "api_key",
                                                               "key",  "token",   "secret", "passphrase"};

// Entry i is built from SENSITIVE_QUERY_PARAMS[i], and _redact_text relies on that shared order.
// The name must stand between "?" or "&" and "=", so "?user_id=7" does not match "user". The value
// needs at least one character and ends before "&" or whitespace.
const std::vector<value::Regex>& QUERY_PATTERNS() {
  static const std::vector<value::Regex> patterns = [] {
    std::vector<value::Regex> p;
    for (const char* name : SENSITIVE_QUERY_PARAMS)
      p.emplace_back(std::string("([?&])") + name + "=([^&" + value::WS_CLASS + "]+)",
                     value::RegexOptions{.caseless = true});
    return p;
  }();
  return patterns;
}

}  // namespace

std::string _redact_text(std::string_view text) {
  // Each pattern needs a character of its own: an address "0x", a query
  // value "=". A text without them is left as it is, with no pattern run.
  const bool address = text.find("0x") != std::string_view::npos;
  const bool query = text.find('=') != std::string_view::npos;
  if (!address && !query) return std::string(text);
  // Addresses go first; "?address=0x[REDACTED]" is then matched as a query value and ends as
  // "?address=[REDACTED]".
  std::string out = address ? ADDRESS_IN_TEXT_RE().replace_all(text, "0x[REDACTED]") : std::string(text);
  if (!query) return out;
  const auto& patterns = QUERY_PATTERNS();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string name = SENSITIVE_QUERY_PARAMS[i];
    // Group 1 puts the separator back, but the name comes from the table, so "?API_KEY=abc"
    // becomes "?api_key=[REDACTED]".
    out = patterns[i].replace_all(out, [&name](const value::RegexMatch& m) { return m.group(1) + name + "=[REDACTED]"; });
  }
  return out;
}

// Template and arguments are masked separately, before they are joined. In a template such as
// "?user={}" the placeholder itself is the value and is replaced, so the argument has no place
// left to appear.
bool _redact_log_record(platform::LogRecord& record) {
  record.msg = _redact_text(record.msg);
  for (auto& a : record.args)
    if (a.is_text) a.text = _redact_text(a.text);
  return true;
}

std::shared_ptr<platform::Handler> setup_logging(std::string_view log_level,
                                                 std::shared_ptr<platform::Handler> handler) {
  auto& root = platform::root_logger();
  root.set_level(platform::parse_level(log_level));
  if (!handler) handler = std::make_shared<platform::Handler>();
  handler->set_formatter(std::make_shared<platform::ColorFormatter>());
  handler->add_filter(std::make_shared<SensitiveDataFilter>());
  // Clearing first leaves one root handler after repeated calls, so no line is written twice.
  platform::clear_root_handlers();
  platform::add_root_handler(handler);

  auto& http = platform::get_logger(ASYNC_HTTP_LOGGER);
  http.set_level(platform::Level::WARNING);
  platform::get_logger(CLOB_CLIENT_LOGGER).set_level(platform::Level::CRITICAL);
  platform::get_logger(CLOB_HTTP_HELPERS_LOGGER).set_level(platform::Level::CRITICAL);
  // The logger outlives a call, so this flag keeps repeated set-ups from stacking filters on it.
  static bool http_filter_added = false;
  if (!http_filter_added) {
    http.add_filter(std::make_shared<SensitiveDataFilter>());
    http_filter_added = true;
  }
  return handler;
}

}  // namespace quillmoor::app
