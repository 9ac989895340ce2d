#include "app/parser.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/value/number.hpp"
#include "platform/value/regex.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using value::Regex;

namespace {

// "\s" of the patterns, as the white-space set of the value layer.
const std::string S = std::string("[") + value::WS_CLASS + "]";

// The site host with its dots escaped, matched literally.
std::string host_pattern() {
  std::string out;
  for (char c : EXCHANGE_SITE_HOST) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

const value::RegexOptions CI{.caseless = true};

// Every pattern runs in time linear in the text: no unbounded repeat is
// followed by something that may fail and make it give back characters one
// by one. Where two white-space runs meet around an optional sign, the runs
// are possessive ("*+"): the sign and the digits or words after them are no
// white space, so the runs match as they would with backtracking.
struct Patterns {
  Regex severity{"\\b(critical|high|medium|low)\\b", CI};
  Regex outcome{"\\b(?:direction|outcome|side|buy)" + S + "*+[:=-]?" + S + "*+(yes|no)\\b", CI};
  Regex slug{"(?:slug|market)" + S + "*[:=-]" + S + "*([a-z0-9-]+)", CI};
  Regex url{"https?://" + host_pattern() + "/(?:event|market)/([a-z0-9-]+)", CI};
  Regex question{"(?:question|title)" + S + "*[:=-]" + S + "*(.+)", CI};
  // An amount may carry thousands separators ("1,000", "12,500.50"); the
  // separated form counts only when it ends the number (neither a digit nor
  // a comma and a digit follow its last group), otherwise the digits before
  // the first comma are the amount ("12,3456" reads 12).
  Regex usd{"(?:usd(?:_size)?|size|amount)" + S + "*[:=-]" + S + "*+\\$?" + S +
                "*+([0-9]{1,3}(?:,[0-9]{3})+(?![0-9]|,[0-9])(?:\\.[0-9]+)?|[0-9]+(?:\\.[0-9]+)?)",
            CI};
  Regex max_price{"(?:max[_ ]price|price)" + S + "*[:=-]" + S + "*([0-9]+(?:\\.[0-9]+)?)", CI};
  // The two pieces of the market-entry block that need case-insensitive
  // Unicode matching; the rest of the block is read by entry::Scan below.
  Regex entry_link{"\\(https?://" + host_pattern() + "/(?:event|market)/([a-z0-9-]+)", CI};
  Regex entry_side{"YES|NO", CI};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The market-entry block is the leftmost match of this pattern (searched
// case-insensitively, "\s" the white-space set, "." any character but a line
// feed):
//
//   .?\s*(?P<question>.+?)\s*\(https?://<host>/(?:event|market)/(?P<slug>[a-z0-9-]+)[^)]*\)
//   \s*(?:\r?\n)+(?P<side>YES|NO)\s+(?P<price>[0-9]+)¢
//
// As one backtracking search it rescans the rest of the line from every
// starting position, and from every link the text up to the next ")" (a line
// of unclosed links takes minutes at a megabyte). Scan finds the same match,
// groups included, in two passes over the text:
//
// - A link at "(" is *good* when the link pattern matches there and the first
//   ")" after its slug (no invalid byte before it) is followed by white space
//   ending in a line feed, the side word, white space, digits and "¢". All
//   links before one ")" share its verdict, so each ")" is read once.
// - A question may end at e when the white space from e reaches a good link.
//   Its start q is *ok* when such an e exists after q before the line ends;
//   the lazy question then ends at the first such e.
// - The search tries start positions left to right. From start s the leading
//   ".?" takes one character or none, and the greedy "\s*" after it then gives
//   back white space one character at a time: the first start whose white-space
//   run holds an ok position wins, with the last ok position of that run.
//
// Bytes that are no UTF-8 match nothing, as in every pattern of the program.
namespace entry {

enum Kind : std::uint8_t { OTHER, SPACE, LINE_FEED, INVALID, OPEN, CLOSE };
constexpr std::uint8_t GOOD = 1, OK = 2, REACHES_OK = 4;
constexpr std::size_t NONE = std::string::npos;

struct Side {
  std::string side, price;
};

class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text), n_(text.size()), info_(n_ + 1, 0), flags_(n_ + 1, 0) {
    for (std::size_t i = 0; i < n_;) {
      auto c = value::decode_utf8(t_, i);
      Kind k = !c.valid                        ? INVALID
               : c.cp == '\n'                  ? LINE_FEED
               : value::is_space(c.cp)         ? SPACE
               : c.cp == '('                   ? OPEN
               : c.cp == ')'                   ? CLOSE
                                               : OTHER;
      info_[i] = static_cast<std::uint8_t>(k | (c.len << 3));
      i += c.len;
    }
    mark();
  }

  std::optional<MarketEntry> first() const {
    for (std::size_t s = 0; s <= n_; s = next(s)) {
      if (s < n_ && kind(s) == INVALID) continue;
      const bool one_char = dot(s) && (flags_[next(s)] & REACHES_OK);
      if (!one_char && !(flags_[s] & REACHES_OK)) continue;
      // The last ok position in the white-space run after ".?".
      std::size_t q = NONE;
      for (std::size_t k = one_char ? next(s) : s;; k = next(k)) {
        if (flags_[k] & OK) q = k;
        if (!space(k)) break;
      }
      std::size_t e = next(q);
      while (!(flags_[e] & GOOD)) e = next(e);
      const std::size_t p = space_end(e);
      auto link = patterns().entry_link.match(link_window(p));
      std::size_t c = p + link->end(0);
      while (kind(c) != CLOSE) c = next(c);
      auto side = side_after(c, space_end(c + 1));
      return MarketEntry{std::string(t_.substr(q, e - q)), link->group(1), side->side, side->price};
    }
    return std::nullopt;
  }

 private:
  std::size_t next(std::size_t k) const { return k < n_ ? k + (info_[k] >> 3) : n_ + 1; }
  Kind kind(std::size_t k) const { return static_cast<Kind>(info_[k] & 7); }
  bool space(std::size_t k) const { return k < n_ && (kind(k) == SPACE || kind(k) == LINE_FEED); }
  bool dot(std::size_t k) const { return k < n_ && kind(k) != LINE_FEED && kind(k) != INVALID; }
  bool delimiter(std::size_t k) const { return k >= n_ || (kind(k) != OTHER); }
  std::size_t space_end(std::size_t k) const {
    while (space(k)) k = next(k);
    return k;
  }
  // From the "(" at p up to the next white space, parenthesis or invalid
  // byte: the link pattern cannot reach further.
  std::string_view link_window(std::size_t p, std::size_t end = NONE) const {
    if (end == NONE) {
      end = next(p);
      while (!delimiter(end)) end = next(end);
    }
    return t_.substr(p, end - p);
  }

  // After the ")" at c, with a the end of the white space after it: a line
  // feed ending that white space, the side word, white space, digits, "¢".
  std::optional<Side> side_after(std::size_t c, std::size_t a) const {
    if (a == c + 1 || t_[a - 1] != '\n' || a >= n_) return std::nullopt;
    std::size_t word_end = a;
    for (int i = 0; i < 3 && word_end < n_; ++i) word_end = next(word_end);
    auto word = patterns().entry_side.match(t_.substr(a, word_end - a));
    if (!word) return std::nullopt;
    const std::size_t w = a + word->end(0);
    if (!space(w)) return std::nullopt;
    const std::size_t d = space_end(w);
    std::size_t v = d;
    while (v < n_ && t_[v] >= '0' && t_[v] <= '9') ++v;
    if (v == d || t_.substr(v, 2) != "\xc2\xa2") return std::nullopt;
    return Side{word->group(), std::string(t_.substr(d, v - d))};
  }

  // One pass from the end: for each character start k, whether a question
  // may end at k (GOOD), start at k (OK), or start somewhere in the
  // white-space run from k (REACHES_OK). The running values describe the
  // character after k.
  void mark() {
    std::size_t ws_end = n_;          // end of the white-space run from there
    bool link_at_ws_end = false;      // a good link at that end
    bool good_next = false;           // a question may end there
    std::size_t next_good = NONE;     // the first position after it where one may end
    std::size_t line_end = n_;        // the first line feed or invalid byte from there
    bool close_good = false;          // the first ")" or invalid byte from there is a ")" with its side line
    std::size_t delim = n_;           // the first delimiter from there
    bool reaches_ok = false;
    for (std::size_t k = n_; k-- > 0;) {
      if (info_[k] == 0) continue;  // inside a character
      const std::size_t after = k + (info_[k] >> 3);
      const Kind kd = kind(k);
      bool link_here = false;
      if (kd == OPEN)
        link_here = close_good && patterns().entry_link.match(link_window(k, delim)).has_value();
      else if (kd == CLOSE)
        close_good = side_after(k, ws_end).has_value();
      else if (kd == INVALID)
        close_good = false;
      if (!space(k)) {
        ws_end = k;
        link_at_ws_end = link_here;
      }
      const std::size_t first_good_after = good_next ? after : next_good;
      if (kd == LINE_FEED || kd == INVALID) line_end = k;
      const bool ok = dot(k) && first_good_after != NONE && first_good_after <= line_end;
      reaches_ok = ok || (space(k) && reaches_ok);
      if (delimiter(k)) delim = k;
      good_next = link_at_ws_end;
      next_good = first_good_after;
      flags_[k] = static_cast<std::uint8_t>((good_next ? GOOD : 0) | (ok ? OK : 0) | (reaches_ok ? REACHES_OK : 0));
    }
  }

  std::string_view t_;
  std::size_t n_;
  std::vector<std::uint8_t> info_;   // at each character start: kind and length in bytes; 0 inside one
  std::vector<std::uint8_t> flags_;  // GOOD, OK, REACHES_OK
};

}  // namespace entry

std::string trimmed(const std::string& s) { return std::string(value::strip(s)); }

double number(const std::string& digits) {
  std::string plain;
  for (char c : digits)
    if (c != ',') plain += c;
  return value::to_float(plain);
}

}  // namespace

std::optional<MarketEntry> _search_market_entry(std::string_view text) { return entry::Scan(text).first(); }

std::string _source_id(std::string_view text) {
  return platform::crypto::hex_encode(platform::crypto::sha256(text)).substr(0, 16);
}

std::tuple<OutcomeSide, std::optional<std::string>, std::optional<std::string>, std::optional<double>>
_parse_generic_fields(std::string_view text) {
  const auto& p = patterns();
  auto o = p.outcome.search(text);
  if (!o) throw platform::ValueError(OUTCOME_PARSE_ERROR);
  OutcomeSide outcome = value::to_lower(o->group(1)) == "yes" ? OutcomeSide::yes : OutcomeSide::no;

  std::optional<std::string> slug;
  auto s = p.url.search(text);
  if (!s) s = p.slug.search(text);
  if (s) slug = trimmed(s->group(1));

  std::optional<std::string> question;
  if (auto q = p.question.search(text)) question = trimmed(q->group(1));

  std::optional<double> max_price;
  if (auto m = p.max_price.search(text)) max_price = number(m->group(1));

  return {outcome, slug, question, max_price};
}

QuillmoorAlert parse_raw_alert(std::string_view raw_text, std::string_view source) {
  const auto& p = patterns();
  std::string text(value::strip(raw_text));

  std::string severity_word = "critical";
  if (auto m = p.severity.search(text)) severity_word = m->group(1);
  AlertSeverity severity = alert_severity_from(value::to_lower(severity_word));

  std::optional<OutcomeSide> outcome;
  std::optional<std::string> slug, question;
  std::optional<double> max_price;
  if (auto m = _search_market_entry(text)) {
    outcome = value::to_upper(m->side) == "YES" ? OutcomeSide::yes : OutcomeSide::no;
    max_price = number(m->price) / 100.0;
    question = trimmed(m->question);
    slug = trimmed(m->slug);
  } else {
    auto [o, s, q, mp] = _parse_generic_fields(text);
    outcome = o;
    slug = std::move(s);
    question = std::move(q);
    max_price = mp;
  }

  std::optional<double> usd_size;
  if (auto m = p.usd.search(text)) usd_size = number(m->group(1));

  return QuillmoorAlert::build(QuillmoorAlert{
      .source = std::string(source),
      .source_id = _source_id(text),
      .severity = severity,
      .question = std::move(question),
      .market_slug = std::move(slug),
      .outcome = *outcome,
      .usd_size = usd_size,
      .max_price = max_price,
      .raw_text = text,
  });
}

}  // namespace quillmoor::app
