// Wallet-data answers as the copy strategy reads them (a trade count, a
// wallet's open, closed or redeemable positions, a leaderboard board or one
// wallet's rows, a board's rows as discovery picks its candidates): any JSON
// text is read or refused the way the queries say, never a crash. Each row is
// read or skipped: its fields give finite numbers, the quality gates give a
// full record of finite numbers or none (an unreadable figure, or one past the
// range of a number, refuses the wallet with a value error), a wallet's row is
// an object from the answer, and a board's rows are taken or refused as the
// lookup takes them.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/strategies/copy_trading.hpp"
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
  return 0;
}
