#include "app/parser.hpp"

#include <stdexcept>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/value/number.hpp"
#include "platform/value/regex.hpp"
#include "platform/value/unicode.hpp"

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

struct Patterns {
  Regex severity{"\\b(critical|high|medium|low)\\b", CI};
  Regex outcome{"\\b(?:direction|outcome|side|buy)" + S + "*[:=-]?" + S + "*(yes|no)\\b", CI};
  Regex slug{"(?:slug|market)" + S + "*[:=-]" + S + "*([a-z0-9-]+)", CI};
  Regex url{"https?://" + host_pattern() + "/(?:event|market)/([a-z0-9-]+)", CI};
  Regex question{"(?:question|title)" + S + "*[:=-]" + S + "*(.+)", CI};
  // An amount may carry thousands separators ("1,000", "12,500.50"); the
  // separated form counts only when it ends the number (neither a digit nor
  // a comma and a digit follow its last group), otherwise the digits before
  // the first comma are the amount ("12,3456" reads 12).
  Regex usd{"(?:usd(?:_size)?|size|amount)" + S + "*[:=-]" + S + "*\\$?" + S +
                "*([0-9]{1,3}(?:,[0-9]{3})+(?![0-9]|,[0-9])(?:\\.[0-9]+)?|[0-9]+(?:\\.[0-9]+)?)",
            CI};
  Regex max_price{"(?:max[_ ]price|price)" + S + "*[:=-]" + S + "*([0-9]+(?:\\.[0-9]+)?)", CI};
  // Groups: question 1, slug 2, side 3, price 4. The slug may be followed
  // directly by the closing parenthesis.
  Regex market_entry{".?" + S + "*(?P<question>.+?)" + S + "*\\(https?://" + host_pattern() +
                         "/(?:event|market)/(?P<slug>[a-z0-9-]+)[^)]*\\)" + S +
                         "*(?:\\r?\\n)+(?P<side>YES|NO)" + S + "+(?P<price>[0-9]+)\\x{a2}",
                     CI};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string trimmed(const std::string& s) { return std::string(value::strip(s)); }

double number(const std::string& digits) {
  std::string plain;
  for (char c : digits)
    if (c != ',') plain += c;
  return value::to_float(plain);
}

}  // namespace

std::string _source_id(std::string_view text) {
  return platform::crypto::hex_encode(platform::crypto::sha256(text)).substr(0, 16);
}

std::tuple<OutcomeSide, std::optional<std::string>, std::optional<std::string>, std::optional<double>>
_parse_generic_fields(std::string_view text) {
  const auto& p = patterns();
  auto o = p.outcome.search(text);
  if (!o) throw std::invalid_argument(OUTCOME_PARSE_ERROR);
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
  if (auto m = p.market_entry.search(text)) {
    outcome = value::to_upper(m->group(3)) == "YES" ? OutcomeSide::yes : OutcomeSide::no;
    max_price = number(m->group(4)) / 100.0;
    question = trimmed(m->group(1));
    slug = trimmed(m->group(2));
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
