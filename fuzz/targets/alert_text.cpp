// The alert text parser: any text gives an alert or the parser's refusal; the
// alert keeps the trimmed text and its source id; its slug is normalised for
// good (normalising again and a write and read change nothing); and on short
// texts the market-entry scan finds what the one backtracking pattern finds
// (where that pattern gets to an answer within the bounds).
#include <optional>
#include <stdexcept>

#include "app/parser.hpp"
#include "app/parser_test_util.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/record.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

FUZZ_TARGET(alert_text) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::string_view text = quillmoor::fuzz::as_text(data, size);
  // The reference pattern rescans the text from every position: short texts
  // only, and only where it decided (it may stop at the pattern bounds).
  if (size <= 2048)
    if (auto reference = testing::reference_market_entry_if_decided(text))
      FUZZ_CHECK(_search_market_entry(text) == *reference);
  std::optional<QuillmoorAlert> parsed;
  try {
    parsed = parse_raw_alert(text);
  } catch (const value::ValidationError&) {
    return 0;  // the record refused what the parser found
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string_view(e.what()) == OUTCOME_PARSE_ERROR);
    return 0;
  }
  const QuillmoorAlert& a = *parsed;
  const std::string trimmed(value::strip(text));
  FUZZ_CHECK(a.raw_text == trimmed);
  FUZZ_CHECK(a.source_id == _source_id(trimmed));
  FUZZ_CHECK(a.source == "telegram");
  FUZZ_CHECK(QuillmoorAlert::_normalize_slug(a.market_slug) == a.market_slug);
  const Json j = a.to_json();
  FUZZ_CHECK(QuillmoorAlert::from_json(j).to_json() == j);
  return 0;
}
