// The copy strategy's stored documents read back: a whale-monitor `records`
// map, the discovery and whale-monitor lists, the manual statistics and the
// manual list, of any JSON shape. Records are kept, re-keyed by lower-case
// address or dropped; the counts, the cap, the merged list of followed
// wallets and a record's refresh hold their promises (a trade's summary holds
// finite numbers or the trade is refused); never a crash.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/json_input.hpp"
#include "platform/value/json.hpp"
#include "platform/value/keyed_object.hpp"
#include "platform/value/text.hpp"

namespace value = quillmoor::platform::value;
using quillmoor::app::_wallet_norm;
using S = quillmoor::app::strategies::CopyTradingStrategy;
using value::Json;

namespace {

// Falls back to the whole document when it is no object or lacks the key, so a bare list or number
// still reaches every check. The result refers into doc, which must outlive it.
const Json& part(const Json& doc, const char* key) {
  if (doc.is_object()) {
    const auto it = doc.find(key);
    if (it != doc.end()) return *it;
  }
  return doc;
}

bool graduated(const Json& record) {
  const auto it = record.find("status");
  return it != record.end() && it->is_string() && *it == "graduated";
}

void check_records(const Json& stored) {
  const value::KeyedObject records = S::_records_from_meta(stored);
  std::size_t objects = 0;
  if (stored.is_object())
    for (const auto& [key, record] : stored.items())
      if (record.is_object()) ++objects;
  // Fewer records than objects is allowed: keys that differ only in letter case fall together, so
  // two stored objects may leave one record.
  FUZZ_CHECK(records.size() <= objects);
  for (const auto& [key, record] : records.json().items()) {
    FUZZ_CHECK(record.is_object());
    FUZZ_CHECK(_wallet_norm(key) == key);
  }
  // The last stored value of each address wins.
  if (stored.is_object())
    for (const auto& [key, record] : stored.items())
      if (record.is_object()) {
        const Json* kept = records.find(_wallet_norm(key));
        FUZZ_CHECK(kept != nullptr);
      }

  const Json counts = S::_summarize_whale_monitor_records(records.json());
  // Every record must fall under exactly one of the three counts, or the sum misses the size.
  FUZZ_CHECK(counts["monitoring_count"].get<std::int64_t>() + counts["graduated_count"].get<std::int64_t>() +
                 counts["error_count"].get<std::int64_t>() ==
             static_cast<std::int64_t>(records.size()));

  std::size_t graduates = 0;
  for (const auto& [key, record] : records.json().items())
    if (graduated(record)) ++graduates;
  // Graduated records are exempt from the cap, so the bound is the larger of the two numbers: cap
  // 2 with three graduates may leave three, and cap 0 with none must leave none.
  for (const std::int64_t cap : {0, 2}) {
    // Each cap works on a fresh copy, since capping changes the map in place.
    value::KeyedObject capped = records;
    S::_cap_whale_monitor_records(capped, cap);
    FUZZ_CHECK(capped.size() <= std::max<std::size_t>(static_cast<std::size_t>(cap), graduates));
    for (const auto& [key, record] : records.json().items())
      if (graduated(record)) FUZZ_CHECK(capped.contains(key));
  }

  const std::string wallet = "0x" + std::string(40, 'a');
  const Json* existing = records.find(wallet);
  // Tries the raw document as a trade, then the stored record for this wallet, if there is one.
  for (const Json* trade : {&stored, existing}) {
    if (!trade) continue;
    try {
      // A null previous record stands for a wallet not seen before.
      const Json record = S::_build_whale_monitor_record(wallet, *trade, existing ? *existing : Json());
      FUZZ_CHECK(record.value("proxy_wallet", std::string()) == wallet);
      FUZZ_CHECK(record.contains("last_seen_at") && record.contains("status"));
      // The sighting's summary holds finite numbers only.
      if (!trade->is_null())
        FUZZ_CHECK(record.contains("latest_trade") && !value::find_non_finite(record["latest_trade"]));
    } catch (const std::invalid_argument&) {
    }
  }
}

void check_followed(const Json& manual, const Json& stats, const Json& auto_wallets, const Json& whale) {
  const Json merged = S::_merge_tracked_wallets(manual, stats, auto_wallets, whale);
  FUZZ_CHECK(merged.is_array());
  std::set<std::string> seen;
  for (const auto& entry : merged) {
    FUZZ_CHECK(entry.is_object() && entry.contains("proxy_wallet") && entry.contains("tracking_source"));
    const std::string wallet = _wallet_norm(entry["proxy_wallet"]);
    FUZZ_CHECK(!wallet.empty());
    // The set holds normalised addresses, so one wallet arriving through two lists, or in two
    // spellings, fails here.
    FUZZ_CHECK(seen.insert(wallet).second);
  }
  // The reader expects a configuration object, so the list is wrapped under its key, whatever its
  // shape.
  const Json config = Json{{"tracked_wallets_manual", manual}};
  const std::vector<std::string> wallets = S::_manual_wallets(config);
  FUZZ_CHECK(std::is_sorted(wallets.begin(), wallets.end()));
  // Looking at neighbours is enough to rule out duplicates because the list was just shown to be
  // sorted.
  FUZZ_CHECK(std::adjacent_find(wallets.begin(), wallets.end()) == wallets.end());
  for (const auto& w : wallets) FUZZ_CHECK(!w.empty() && _wallet_norm(w) == w);
}

}  // namespace

FUZZ_TARGET(copy_state) {
  // The static initialiser runs on the first input only, so later calls skip the logging set-up.
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::optional<Json> input = quillmoor::fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& doc = *input;
  // All parts may come from one document: for the input [] each call below receives that same
  // empty array.
  check_records(part(doc, "records"));
  check_followed(part(doc, "tracked_wallets_manual"), part(doc, "tracked_wallets_manual_stats"),
                 part(doc, "tracked_wallets_auto"), part(doc, "tracked_wallets_whale_monitor"));
  return 0;
}
