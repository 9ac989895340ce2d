/*
 * Renders Json values as Python-style literal text and interprets them loosely as flags or
 * figures. literal() walks a value recursively into one output string, sending strings and object
 * keys through quote_literal, which escapes whatever would not show in print. truthy() decides
 * whether a value counts as set, and figure_or_zero builds on it to read a number from an object,
 * using literal() to show the offending value in its errors.
 */
#include "platform/value/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <stdexcept>

#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::value {

namespace {

bool printable(char32_t cp) {
  // The plain space belongs to U_SPACE_SEPARATOR, so it has to be let through before the switch;
  // other spaces, such as U+00A0, are escaped.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void escape_cp(std::string& out, char32_t cp) {
  if (cp <= 0xFF)
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  else if (cp <= 0xFFFF)
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  else
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
}

void literal_into(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: out += fmt::format_int(j.get<std::int64_t>()).str(); return;
    // Kept apart from the signed case because values above 2^63-1 do not fit std::int64_t.
    case Json::value_t::number_unsigned: out += fmt::format_int(j.get<std::uint64_t>()).str(); return;
    case Json::value_t::number_float: out += format_number(j.get<double>()); return;
    case Json::value_t::string: out += quote_literal(j.get_ref<const std::string&>()); return;
    case Json::value_t::binary:
      // Big integers are carried as binary values, so this test must come before the bytes are
      // printed; otherwise a number would appear as b'...'.
      if (is_bigint(j)) {
        out += bigint_text(j);
      } else {
        out += "b'";
        for (auto b : j.get_binary()) out += fmt::format("\\x{:02x}", static_cast<unsigned>(b));
        out += "'";
      }
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ", ";
        first = false;
        literal_into(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_literal(k);
        out += ": ";
        literal_into(out, v);
      }
      out += '}';
      return;
    }
    case Json::value_t::discarded: out += "None"; return;
  }
}

}  // namespace

std::string quote_literal(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used just when the text has a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner ones get a
  // backslash.
  char q = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_utf8(s, i);
    if (!c.valid) {
      // A lone surrogate kept from JSON text (ED A0..BF xx) reads as one.
      auto b0 = static_cast<unsigned char>(s[i]);
      if (b0 == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
        escape_cp(out, 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                           (static_cast<unsigned char>(s[i + 2]) & 0x3F));
        i += 3;
      } else {
        escape_cp(out, b0);  // a stray byte shows as its value
        // Moving on by a single byte lets decoding resume at the very next one, so valid text
        // after a stray byte is kept.
        ++i;
      }
      continue;
    }
    char32_t cp = c.cp;
    if (cp == static_cast<char32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x7F ? cp < 0x20 : !printable(cp)) {
      // Below 0x7F the range check alone decides; DEL and everything above it go through
      // printable().
      escape_cp(out, cp);
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  out += q;
  return out;
}

std::string literal(const Json& j) {
  std::string out;
  literal_into(out, j);
  return out;
}

// Differs from literal() for a top-level string, which is returned without quotes or escapes.
// Strings inside arrays and objects are still quoted.
std::string to_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return literal(j);
}

// Strings and containers are judged by emptiness alone, so "0", "false" and [0] all count as true.
bool truthy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;  // NaN != 0
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    // A big integer counts as true without a look at its digits.
    case Json::value_t::binary: return is_bigint(j) || !j.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

double figure_or_zero(const Json& object, std::string_view key) {
  if (!object.is_object()) throw platform::ValueError("not an object: " + literal(object));
  auto it = object.find(std::string(key));
  // Absent, null, false, 0, "" and empty containers all end here as 0.0. This also keeps empty
  // text away from to_float below.
  if (it == object.end() || !truthy(*it)) return 0.0;
  if (auto number = as_double(*it)) return *number;
  // False has already returned above, so a flag that gets here is true.
  if (it->is_boolean()) return 1.0;
  if (it->is_string()) return to_float(it->get_ref<const std::string&>());
  throw platform::ValueError(std::string(key) + " is not a number: " + literal(*it));
}

}  // namespace quillmoor::platform::value
