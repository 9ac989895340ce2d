#pragma once
// Regular expressions: PCRE2 in UTF mode with Unicode properties. Every
// pattern of the program goes through this class.
//
// Every match attempt runs under the same bounds (backtracking steps and
// depth per starting position): an attempt that exceeds them counts as no
// match and logs a warning naming the pattern (never the text). The bounds
// stop runaway backtracking; they do not make a pattern that rescans the
// text from every position fast, so patterns over outside text are written
// to run in time linear in it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::platform::value {

// The white-space set used for trimming and wherever a pattern's "\s" must
// match it (U+0009–000D, U+001C–0020, U+0085, U+00A0, U+1680, U+2000–200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), as the inside of a class: use it as
// "[" + WS_CLASS + "]" or "[^&" + WS_CLASS + "]".
extern const char* const WS_CLASS;

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // "." matches "\n" too
};

class RegexMatch {
 public:
  // Byte offsets of group i in the subject, or none when it did not take part.
  std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t i = 0) const;
  // The text of group i ("" when it did not take part).
  std::string group(std::size_t i = 0) const;
  bool matched(std::size_t i) const { return span(i).has_value(); }
  std::size_t start(std::size_t i = 0) const { return span(i) ? span(i)->first : std::string::npos; }
  std::size_t end(std::size_t i = 0) const { return span(i) ? span(i)->second : std::string::npos; }
  std::size_t size() const { return spans_.size(); }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_;
};

class Regex {
 public:
  // Throws std::invalid_argument naming the pattern's fault.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after byte offset `pos`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t pos = 0) const;
  // A match that starts at `pos` (anchored there).
  std::optional<RegexMatch> match(std::string_view subject, std::size_t pos = 0) const;
  // A match of the whole subject.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // Every non-overlapping match, left to right. An empty match may follow a
  // non-empty one directly; after an empty match, a non-empty match at the
  // same place is tried before the scan moves on.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every non-overlapping match, left to right.
  std::string replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  const std::string& pattern() const { return pattern_; }
  // How many match attempts of this pattern stopped at the bounds so far
  // (each counted as no match).
  std::uint64_t limit_hits() const;

  // The text as a pattern that matches it literally: every ASCII character
  // other than a letter, digit or "_" gets a backslash.
  static std::string escape(std::string_view text);

 private:
  std::optional<RegexMatch> run(std::string_view subject, std::size_t pos, unsigned extra) const;
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::platform::value
