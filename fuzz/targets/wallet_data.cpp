// Wallet-data answers as the copy strategy reads them (a trade count, a
// wallet's open, closed or redeemable positions, a leaderboard board or one
// wallet's rows, a board's rows as discovery picks its candidates): any JSON
// text is read or refused the way the queries say, never a crash. Each row is
// read or skipped: its fields give finite numbers, the quality gates give a
// full record of finite numbers or none (an unreadable figure, or one past the
// range of a number, refuses the wallet with a value error), a wallet's row is
// an object from the answer, and a board's rows are taken or refused as the
// lookup takes them.
// A followed wallet's positions answer also drives the choice of the position
// to copy (one position and no text, or none and one text, or a value error)
// and the mirror exits' set of the wallet's holdings (members with non-empty
// texts, or the answer refused for an element that is no object).
// The same answer read as one page of the market gateway's positions reads
// (our holdings and a followed wallet's): a page that does not list objects
// is refused, never read as "no positions"; a page that does gives each item
// as one of our positions (or a value error) and, unconverted, as a followed
// wallet's holding for the copy and whale mirror exits, without an error.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/cleanup.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/strategies/whale_trading.hpp"
#include "app/utils/utils.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/json_input.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"

namespace value = quillmoor::platform::value;
using quillmoor::app::_wallet_norm;
using quillmoor::app::ai_confluence::WrongShapeError;
using S = quillmoor::app::strategies::CopyTradingStrategy;
using value::Json;

namespace {

// Every field reader of one position gives a finite number.
void read_position(const Json& position) {
  FUZZ_CHECK(std::isfinite(S::_position_end_time(position)));
  FUZZ_CHECK(std::isfinite(S::_position_initial_value(position)));
  FUZZ_CHECK(std::isfinite(S::_position_cash_pnl(position)));
  FUZZ_CHECK(std::isfinite(S::_position_current_value(position)));
  if (const auto it = position.is_object() ? position.find("endDate") : position.end(); it != position.end())
    FUZZ_CHECK(std::isfinite(S::_parse_end_datetime(*it)));
}

// A figure is a finite number or a value error.
bool figure(const Json& row, const char* key, double& out) {
  try {
    out = S::_member_number(row, key);
  } catch (const std::invalid_argument&) {
    return false;
  }
  FUZZ_CHECK(std::isfinite(out));
  return true;
}

void judge(const std::vector<Json>& rows, const Json& config, const char* mode) {
  double pnl = 0, volume = 0;
  if (!rows.empty() && (!figure(rows.front(), "pnl", pnl) || !figure(rows.front(), "vol", volume))) return;
  S::GateVerdict verdict;
  try {
    verdict = S::_check_wallet_gates("0xabc", rows, rows, config, pnl, volume, S::_traded_of(rows.empty() ? Json() : rows.front()),
                                     rows, mode);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (!verdict) return;
  FUZZ_CHECK(!value::find_non_finite(verdict->first));
  FUZZ_CHECK(verdict->first.size() == 16);
  FUZZ_CHECK(verdict->first["closed_count"].get<std::int64_t>() <= 100);
  FUZZ_CHECK(verdict->second.rfind("Adj PnL: $", 0) == 0);
}

// A board's rows as discovery takes them: an object row gives a valid,
// lower-case wallet that is not skipped, or none; any other row is refused.
void discover(const Json& board) {
  if (!board.is_array()) return;
  const std::unordered_set<std::string> skip{"0x" + std::string(40, 'a')};
  for (const auto& row : board) {
    std::optional<std::string> wallet;
    try {
      wallet = S::_discovery_row_wallet(row, skip);
    } catch (const WrongShapeError&) {
      FUZZ_CHECK(!row.is_object());
      return;
    }
    FUZZ_CHECK(row.is_object());
    if (!wallet) continue;
    FUZZ_CHECK(quillmoor::app::_is_valid_wallet(*wallet) && _wallet_norm(*wallet) == *wallet && !skip.count(*wallet));
  }
}

// A board's rows as the lookup takes them: every row an object, each
// wallet's figures finite or a value error.
void take_board(const Json& board) {
  if (!board.is_array()) return;  // the lookup refuses it whole
  for (const auto& row : board) {
    if (!row.is_object()) return;  // refused whole
    const auto it = row.find("proxyWallet");
    if (it == row.end() || !value::truthy(*it) || _wallet_norm(*it).empty()) continue;
    double pnl = 0, volume = 0;
    if (!figure(row, "pnl", pnl) || !figure(row, "vol", volume)) return;
  }
}

// The choice: a decision, or no position and the one skip reason.
void choose(const std::vector<Json>& positions) {
  static const Json absent = Json::object();
  static const Json window{{"copy_min_resolution_hours", -1e9}, {"copy_max_resolution_hours", 1e9}};
  for (const Json* config : {&absent, &window}) {
    try {
      const auto [chosen, failures] = S::_select_wallet_position(positions, *config);
      FUZZ_CHECK(chosen ? failures.empty() : failures.size() == 1);
      if (chosen) FUZZ_CHECK(chosen->is_object());
    } catch (const std::invalid_argument&) {
      FUZZ_CHECK(!positions.empty());
    }
  }
}

// The mirror's active set: a token alone, or a pair of non-empty texts.
void holdings(const std::vector<Json>& positions) {
  S::ActiveSet active;
  try {
    active = S::_mirror_active_set(positions);
  } catch (const WrongShapeError&) {
    bool refused = false;
    for (const auto& p : positions) refused = refused || !p.is_object();
    FUZZ_CHECK(refused);
    return;
  }
  for (const auto& [kind, first, second] : active) {
    FUZZ_CHECK(!first.empty());
    FUZZ_CHECK((kind == S::HeldBy::token) == second.empty());
  }
}

// Whether `list` is a list of objects only.
bool objects_only(const Json* list) {
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list)
    if (!item.is_object()) return false;
  return true;
}

// The answer as one page of the gateway's positions reads, and what the
// consumers of those reads make of it.
void positions_page(const Json& answer) {
  using quillmoor::app::Position;
  using W = quillmoor::app::strategies::WhaleTradingStrategy;
  const Json* listed = answer.is_object() ? (answer.contains("data") ? &answer["data"] : nullptr) : &answer;
  Json items;
  try {
    items = quillmoor::app::razezozide::_positions_page_items(answer);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!objects_only(listed));  // refused only when it lists no objects
    return;
  }
  // The page's own list, compared by the text our writer makes of it (NaN is
  // unequal to itself, and text that is not UTF-8, such as a lone surrogate,
  // is written as the program would store it rather than refused).
  FUZZ_CHECK(objects_only(listed) && value::dump_json(items) == value::dump_json(*listed));

  const std::vector<Json> payloads(items.begin(), items.end());
  S::ActiveSet active;
  try {
    active = S::_mirror_active_set(payloads);
  } catch (const WrongShapeError&) {
    FUZZ_CHECK(!"the mirror refused a page of objects");
  }
  for (const Json& item : payloads) {
    (void)W::_payload_view(item);
    std::optional<Position> position;
    try {
      position.emplace(quillmoor::app::razezozide::_position_of(item, "0xabc"));
    } catch (const std::invalid_argument&) {
      continue;  // a figure that cannot be read fails the whole read
    }
    FUZZ_CHECK(!position->proxy_wallet.empty());
    (void)W::_held_view(*position);
    (void)quillmoor::app::DustCleanupTask::_is_dust(*position);
  }
}

}  // namespace

FUZZ_TARGET(wallet_data) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  const std::optional<Json> input = quillmoor::fuzz::json_input(data, size);
  if (!input) return 0;
  const Json& answer = *input;

  (void)S::_traded_of(answer);

  std::vector<Json> positions;
  try {
    positions = S::_positions_of(answer);
    FUZZ_CHECK(answer.is_array() || answer.is_object());
  } catch (const WrongShapeError&) {
    FUZZ_CHECK(!answer.is_array());
    positions = {answer};
  }
  for (const auto& position : positions) read_position(position);
  choose(positions);
  holdings(positions);
  (void)S::_sum_open_cash_pnl(positions);
  (void)S::_open_pnl_pct(positions);
  static const Json lenient = {{"discovery_wallet_min_total_pnl", -1e300},
                               {"discovery_wallet_min_positive_position_ratio", 0.0},
                               {"discovery_wallet_min_trade_count", 0},
                               {"discovery_wallet_min_open_pnl_pct", -1e300}};
  judge(positions, lenient, "discovery");
  judge(positions, Json::object(), "whale_monitor");

  const Json rows = S::_leaderboard_rows(answer);
  FUZZ_CHECK(answer.is_object() || (rows.type() == answer.type() && rows.size() == answer.size()));
  std::string wallet = "0xabc";
  if (rows.is_array() && !rows.empty() && rows.front().is_object())
    if (const auto it = rows.front().find("proxyWallet"); it != rows.front().end()) wallet = value::to_text(*it);
  try {
    const auto row = S::_pick_wallet_row(rows, wallet);
    if (row) FUZZ_CHECK(row->is_object() && rows.is_array());
  } catch (const WrongShapeError&) {
    FUZZ_CHECK(rows.is_array());
  }
  take_board(rows);
  discover(rows);
  positions_page(answer);
  return 0;
}
