#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/value/regex.hpp"

#include <pcre2.h>

#include <atomic>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform::value {

namespace {

// Bounds for one match attempt, the same for every pattern of the program:
// a pattern that backtracks without end (nested repeats over a long text)
// stops here instead of holding the thread. Both count per starting position.
constexpr uint32_t MATCH_LIMIT = 1'000'000;  // backtracking steps
constexpr uint32_t DEPTH_LIMIT = 100'000;    // nested backtracking points (the non-JIT engine)

pcre2_match_context* limits() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, MATCH_LIMIT);
    pcre2_set_depth_limit(c, DEPTH_LIMIT);
    return c;
  }();
  return ctx;
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

std::string error_text(int rc) {
  PCRE2_UCHAR msg[256];
  pcre2_get_error_message(rc, msg, sizeof msg);
  return reinterpret_cast<const char*>(msg);
}

}  // namespace

const char* const WS_CLASS =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::atomic<std::uint64_t> limit_hits{0};
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  // Line ends are "\n" alone whatever the library's build default: "." then
  // matches "\r", and "$" matches before a final "\n".
  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &off, ctx);
  pcre2_compile_context_free(ctx);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw platform::ValueError("invalid pattern at offset " + std::to_string(off) + ": " +
                                reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;

std::uint64_t Regex::limit_hits() const { return impl_->limit_hits.load(std::memory_order_relaxed); }
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::pair<std::size_t, std::size_t>> RegexMatch::span(std::size_t i) const {
  if (i >= spans_.size()) return std::nullopt;
  return spans_[i];
}

std::string RegexMatch::group(std::size_t i) const {
  auto s = span(i);
  if (!s) return {};
  return std::string(subject_.substr(s->first, s->second - s->first));
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t pos, unsigned extra) const {
  if (pos > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, extra, md,
                       limits());
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (is_limit(rc)) {
      impl_->limit_hits.fetch_add(1, std::memory_order_relaxed);
      // The subject is outside text and stays out of the log; its size and
      // the pattern say enough.
      get_logger("platform.value.regex")
          .warning("Pattern search stopped at its limit ({}), counted as no match: pattern {} on {} bytes",
                   error_text(rc), cp_slice(pattern_, 0, 120), subject.size() - pos);
      return std::nullopt;
    }
    throw std::runtime_error("pattern match failed: " + error_text(rc));
  }
  uint32_t groups = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // The library skips a byte that is no UTF-8 and tries the text after it
  // even in an anchored match: a match away from the anchors is none.
  if (((extra & PCRE2_ANCHORED) && ov[0] != pos) || ((extra & PCRE2_ENDANCHORED) && ov[1] != subject.size())) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  uint32_t capture_count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  RegexMatch m;
  m.subject_ = subject;
  for (uint32_t i = 0; i <= capture_count; ++i) {
    if (i < groups && ov[2 * i] != PCRE2_UNSET)
      m.spans_.emplace_back(std::make_pair(ov[2 * i], ov[2 * i + 1]));
    else
      m.spans_.emplace_back(std::nullopt);
  }
  pcre2_match_data_free(md);
  return m;
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool plain = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t pos) const { return run(subject, pos, 0); }

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {
// Advances one UTF-8 character (one byte for bytes that start no character).
std::size_t next_char(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i + 1;
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}
}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m;
    if (after_empty) {
      // After an empty match, first try a non-empty match at the same place,
      // then move on by one character.
      m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        pos = next_char(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      m = search(subject, pos);
    }
    if (!m) break;
    auto [s, e] = *m->span(0);
    out.push_back(*m);
    pos = e;
    after_empty = s == e;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  std::size_t last = 0;
  for (auto& m : find_all(subject)) {
    auto [s, e] = *m.span(0);
    out.append(subject.substr(last, s - last));
    out += fn(m);
    last = e;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string rep(replacement);
  return replace_all(subject, [&rep](const RegexMatch&) { return rep; });
}

}  // namespace quillmoor::platform::value
