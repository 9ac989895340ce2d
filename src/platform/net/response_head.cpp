#include "platform/net/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace quillmoor::platform::net {

namespace {

// The longest name or value a field may have (a 16-bit offset holds it and
// the ": " or CRLF after it).
constexpr std::size_t MAX_FIELD_TEXT = 65535 - 2;

bool has_line_break(std::string_view s) noexcept { return s.find_first_of("\r\n") != std::string_view::npos; }

// Fields whose value the answer's framing decides.
bool framing_field(std::string_view name) noexcept {
  return iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += trim_blanks(value);
  out += "\r\n";
}

}  // namespace

std::optional<std::string> plain_response_head(int status, const Headers& headers, unsigned version, bool keep_alive,
                                                std::uint64_t body_size) {
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  std::size_t size = 64;
  for (const auto& [name, value] : headers) {
    if (name.size() > MAX_FIELD_TEXT || value.size() > MAX_FIELD_TEXT) return std::nullopt;
    if (framing_field(name) || has_line_break(name) || has_line_break(value)) return std::nullopt;
    size += name.size() + value.size() + 4;
  }
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));

  std::string out;
  out.reserve(size + reason.size());
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += std::string_view(reason.data(), reason.size());
  out += "\r\n";

  // A repeated name is written with its first field: each field in order,
  // followed by the later fields of the same name.
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = iequals(fields[j].first, fields[i].first);
    if (seen) continue;
    append_field(out, fields[i].first, fields[i].second);
    for (std::size_t j = i + 1; j < fields.size(); ++j)
      if (iequals(fields[j].first, fields[i].first)) append_field(out, fields[j].first, fields[j].second);
  }

  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, body_size).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
  return out;
}

}  // namespace quillmoor::platform::net
