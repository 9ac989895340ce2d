/*
 * Stores header fields in a vector in the order they were added, with names and values as given,
 * and finds them by linear search. Lookup, replacement and removal compare names through iequals,
 * so two spellings that differ in ASCII case are one name.
 */
#include "platform/net/headers.hpp"

#include <algorithm>

namespace quillmoor::platform::net {

namespace {
// Independent of the locale, unlike std::tolower; bytes from 0x80 up pass unchanged.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string Headers::get_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  // A field that is present with an empty value gives that value, not the fallback.
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2; the first field keeps its place and its
// spelling.
void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto idx = static_cast<std::size_t>(it - fields_.begin());
  auto tail_name = it->first;
  // The search starts one past the kept field, so the erase cannot take it.
  fields_.erase(std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(idx) + 1, fields_.end(),
                               [&](const Field& f) { return iequals(f.first, tail_name); }),
                fields_.end());
}

std::size_t Headers::remove(std::string_view name) {
  auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
  return before - fields_.size();
}

}  // namespace quillmoor::platform::net
