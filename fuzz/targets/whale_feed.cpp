// The whale strategy's readers of the large-trade feed and of the
// open-interest answer: one JSON document read both ways. Each element of a
// list is a feed row: it is read into a recent-trade entry of ten keys
// holding no number that is not finite, or skipped with a value error; an
// object row has one id (its hash, else a "whale:" id an alert can carry). The
// whole document as an open-interest answer gives a finite number or a value
// error. Nothing else is ever raised.
#include <cmath>
#include <stdexcept>
#include <string>

#include "app/strategies/whale_trading.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace value = quillmoor::platform::value;
using quillmoor::app::strategies::WhaleTradingStrategy;
using value::Json;

namespace {

void check_row(const Json& row) {
  Json entry;
  try {
    entry = WhaleTradingStrategy::_recent_trade_entry(row);
  } catch (const std::invalid_argument&) {
    return;  // not recorded
  }
  FUZZ_CHECK(row.is_object());
  FUZZ_CHECK(entry.size() == 10);
  FUZZ_CHECK(entry.begin().key() == "proxyWallet");
  for (const char* key : {"proxyWallet", "name", "slug", "title", "outcome", "transactionHash"})
    FUZZ_CHECK(entry[key].is_string());
  FUZZ_CHECK(entry["size"].is_number_float() && entry["price"].is_number_float());
  FUZZ_CHECK(!value::find_non_finite(entry));  // the store would refuse the whole list
  FUZZ_CHECK(entry["copied"] == false);
}

void check_trade_id(const Json& row) {
  if (!row.is_object()) return;
  const std::string id = WhaleTradingStrategy::_trade_id(row);
  FUZZ_CHECK(id == WhaleTradingStrategy::_trade_id(row));
  const auto hash = row.find("transactionHash");
  const bool hashed = hash != row.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
  if (hashed) {
    FUZZ_CHECK(id == hash->get_ref<const std::string&>());
  } else if (hash == row.end() || !value::truthy(*hash)) {
    FUZZ_CHECK(id.starts_with("whale:") && value::cp_length(id) <= 256);
  }
}

void check_open_interest(const Json& body) {
  double open_interest = 0.0;
  try {
    open_interest = WhaleTradingStrategy::_open_interest_from_answer(body);
  } catch (const std::invalid_argument&) {
    return;  // the gate's "open_interest_error"
  }
  FUZZ_CHECK(std::isfinite(open_interest));
  if (!body.is_array() && !body.is_object()) FUZZ_CHECK(open_interest == 0.0);
}

}  // namespace

FUZZ_TARGET(whale_feed) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  Json doc;
  try {
    doc = value::parse_json(quillmoor::fuzz::as_text(data, size));
  } catch (const value::JsonParseError&) {
    return 0;
  }
  if (doc.is_array())
    for (const Json& row : doc) {
      check_row(row);
      check_trade_id(row);
    }
  check_open_interest(doc);
  return 0;
}
