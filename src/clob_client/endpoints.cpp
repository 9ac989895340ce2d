/*
 * Builds request paths and URLs, and refuses identifiers that lack the form of their kind.
 * path_with_id runs check_path_id before appending, and that throws when is_valid_path_id says no.
 * Accepted identifiers hold only digits, hexadecimal letters and the "0x" prefix, so they cannot
 * add a slash or a query to the path.
 */
#include "clob_client/endpoints.hpp"

#include "clob_client/exceptions.hpp"

namespace quillmoor::clob_client::endpoints {

namespace {

// Explicit ranges avoid the locale and the negative char values that isxdigit would bring in.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

// "0x" and hexadecimal digits: exactly `digits` of them, or at least one when
// `digits` is 0.
bool is_prefixed_hex(std::string_view id, std::size_t digits) {
  // The size test must come first to keep the indexing in range; it also refuses a bare "0x".
  if (id.size() < 3 || id[0] != '0' || id[1] != 'x') return false;
  std::string_view rest = id.substr(2);
  if (digits != 0 && rest.size() != digits) return false;
  return all_hex(rest);
}

const char* kind_name(PathId kind) {
  switch (kind) {
    case PathId::condition_id:
      return "condition id";
    case PathId::token_id:
      return "token id";
    case PathId::order_id:
      return "order id";
    case PathId::builder_code:
      return "builder code";
  }
  return "identifier";
}

const char* expected_form(PathId kind) {
  switch (kind) {
    case PathId::condition_id:
    case PathId::builder_code:
      return "\"0x\" followed by 64 hexadecimal digits";
    case PathId::token_id:
      return "decimal digits";
    case PathId::order_id:
      return "\"0x\" followed by hexadecimal digits";
  }
  return "";
}

// The identifier as it may appear in an error text: printable ASCII only,
// at most 80 characters.
std::string preview(std::string_view id) {
  constexpr std::size_t kMax = 80;
  std::string out;
  for (std::size_t i = 0; i < id.size() && i < kMax; ++i) {
    char c = id[i];
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (id.size() > kMax) out += "...";
  return out;
}

}  // namespace

bool is_valid_path_id(PathId kind, std::string_view id) {
  switch (kind) {
    case PathId::condition_id:
    case PathId::builder_code:
      return is_prefixed_hex(id, 64);
    case PathId::order_id:
      return is_prefixed_hex(id, 0);
    case PathId::token_id:
      // Without this test an empty id would pass, since the loop finds no bad character.
      if (id.empty()) return false;
      for (char c : id)
        if (c < '0' || c > '9') return false;
      return true;
  }
  return false;
}

void check_path_id(PathId kind, std::string_view id) {
  if (is_valid_path_id(kind, id)) return;
  throw ZivaException(std::string("invalid ") + kind_name(kind) + " \"" + preview(id) + "\": expected " +
                      expected_form(kind));
}

std::string path_with_id(std::string_view path, PathId kind, std::string_view id) {
  check_path_id(kind, id);
  std::string out(path);
  out += id;
  return out;
}

std::string strip_trailing_slashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

std::string url_for(std::string_view host, std::string_view path) {
  // Host "h//" and path "/book" give "h/book"; no slash is inserted, so the path must bring its
  // own.
  return strip_trailing_slashes(host) + std::string(path);
}

}  // namespace quillmoor::clob_client::endpoints
