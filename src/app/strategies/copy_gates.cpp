// CopyTradingStrategy: the gate thresholds of the two modes, a wallet's
// figures, and the six wallet quality gates with their statistics record and
// reason text.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace value = platform::value;
using copy_internal::config_float;
using copy_internal::config_int;
using copy_internal::config_text;

namespace {

// Judges a wallet against six minimum thresholds and returns either nothing or a record of figures
// together with a one-line reason. _check_wallet_gates takes its thresholds from
// _wallet_gate_config, which picks configuration keys by mode, and its figures from
// _wallet_figures, which works on the position lists and the leaderboard numbers. Redeemable and
// closed positions are read strictly, so a value that does not convert raises an error instead of
// a refusal, while open positions go through the lenient readers that give 0.0. Total profit is
// tested before the figures are built, so a wallet that fails it does not have its closed
// positions read.
constexpr std::size_t CLOSED_SAMPLE = 100;

// "$" and the amount with thousands separators and no decimals ("$-12,345").
std::string gate_dollars(double amount) { return "$" + value::format_grouped(amount, 0); }

}  // namespace

// Separates an absent value from a broken one: missing, null, 0 and empty text give 0.0, the text
// "400" gives 400.0, and "lots" throws with the key and the value in the message.
double CopyTradingStrategy::_member_number(const Json& row, const char* key) {
  const Json* v = copy_internal::member(row, key);
  if (!v || !value::truthy(*v)) return 0.0;
  if (auto d = copy_internal::number_from(*v)) return *d;
  throw platform::ValueError(std::string("could not convert ") + key + " to float: " + value::literal(*v));
}

// Both modes fill the same threshold names, so the gate check need not know which mode it serves.
// The record for whale_monitor has no scan_limit.
Json CopyTradingStrategy::_wallet_gate_config(const Json& config, std::string_view mode) {
  const bool whale = mode == "whale_monitor";
  // The prefix selects the set of settings: with "discovery_wallet_" the trade minimum comes from
  // discovery_wallet_min_trade_count.
  const std::string p = whale ? "whale_monitor_" : "discovery_wallet_";
  Json g = Json::object();
  g["min_total_pnl"] = config_float(config, p + "min_total_pnl", 1000000.0);
  g["min_trade_count"] = config_int(config, p + "min_trade_count", 12);
  g["min_positive_ratio"] = config_float(config, p + "min_positive_position_ratio", 0.55);
  g["min_capital_efficiency_ratio"] = config_float(config, p + "min_capital_efficiency_ratio", 0.0);
  g["min_honesty_ratio"] = config_float(config, p + "min_honesty_ratio", 0.0);
  // The fallback of -100 tolerates open losses up to the whole cost basis, whereas 0 refuses a net
  // open loss on a positive basis.
  g["min_open_pnl_pct"] = config_float(config, p + "min_open_pnl_pct", whale ? -100.0 : 0.0);
  if (whale) {
    g["leaderboard_time_period"] = "MONTH";
    g["leaderboard_category"] = "OVERALL";
  } else {
    g["leaderboard_time_period"] = config_text(config, "discovery_leaderboard_time_period", "MONTH");
    g["leaderboard_category"] = config_text(config, "discovery_leaderboard_category", "MIX");
    // Presence decides here, not the value, so a configured scan limit of 0 is kept and does not
    // fall through to discovery_max_wallets.
    g["scan_limit"] = copy_internal::member(config, "discovery_scan_limit")
                          ? config_int(config, "discovery_scan_limit", 0)
                          : config_int(config, "discovery_max_wallets", 50);
  }
  return g;
}

// Honesty compares profit including redeemable (and, if open_in_honesty is set, open) positions
// with the leaderboard's figure. With 1,200,000 on the board, 34,567 redeemable and 5,000 open it
// is 1,239,567 / 1,200,000, about 1.03.
Json CopyTradingStrategy::_wallet_figures(const std::vector<Json>& closed_positions,
                                          const std::vector<Json>& redeemable_positions,
                                          const std::vector<Json>& open_positions, double leaderboard_pnl,
                                          double leaderboard_volume, std::int64_t trade_count, bool open_in_honesty) {
  double redeemable_cash_pnl = 0.0;
  for (const auto& position : redeemable_positions) redeemable_cash_pnl += _member_number(position, "cashPnl");
  const double adjusted_pnl = leaderboard_pnl + redeemable_cash_pnl;
  // The sample is the front of the list in the order given, and the win rate divides by this
  // capped count, not by the full size.
  const std::size_t closed_count = std::min(closed_positions.size(), CLOSED_SAMPLE);
  std::int64_t positive_closed = 0;
  for (std::size_t i = 0; i < closed_count; ++i)
    if (_member_number(closed_positions[i], "realizedPnl") > 0) ++positive_closed;
  const double open_pnl = _sum_open_cash_pnl(open_positions);
  const double honesty_adjusted_pnl = open_in_honesty ? adjusted_pnl + open_pnl : adjusted_pnl;

  Json figures = Json::object();
  figures["trade_count"] = trade_count;
  figures["adjusted_pnl"] = adjusted_pnl;
  // Holds the same number as leaderboard_pnl, under a second name.
  figures["realized_pnl"] = leaderboard_pnl;
  figures["leaderboard_pnl"] = leaderboard_pnl;
  figures["leaderboard_volume"] = leaderboard_volume;
  figures["redeemable_cash_pnl"] = redeemable_cash_pnl;
  figures["open_pnl"] = open_pnl;
  figures["open_pnl_pct"] = _open_pnl_pct(open_positions);
  figures["honesty_adjusted_pnl"] = honesty_adjusted_pnl;
  // A leaderboard profit of zero or less gives 0.0. Dividing by a negative one would make a losing
  // wallet look honest, since two losses give a positive ratio.
  figures["honesty_ratio"] = leaderboard_pnl > 0 ? honesty_adjusted_pnl / leaderboard_pnl : 0.0;
  figures["profit_ratio"] = closed_count > 0 ? static_cast<double>(positive_closed) / closed_count : 0.0;
  // Open profit is left out of this ratio, unlike in the honesty ratio.
  figures["capital_efficiency_ratio"] = leaderboard_volume > 0 ? adjusted_pnl / leaderboard_volume : 0.0;
  figures["positive_closed"] = positive_closed;
  figures["closed_count"] = static_cast<std::int64_t>(closed_count);
  figures["redeemable_count"] = static_cast<std::int64_t>(redeemable_positions.size());
  // A sum or ratio of finite figures may still pass the range of a number:
  // such a wallet is refused as one whose figures do not convert.
  if (const auto place = value::find_non_finite(figures))
    throw platform::ValueError(*place + " is not a finite number");
  return figures;
}

CopyTradingStrategy::GateVerdict CopyTradingStrategy::_check_wallet_gates(
    const std::string& wallet, const std::vector<Json>& closed_positions,
    const std::vector<Json>& redeemable_positions, const Json& config, double leaderboard_pnl,
    double leaderboard_volume, std::int64_t trade_count, const std::optional<std::vector<Json>>& open_positions,
    std::string_view mode) {
  (void)wallet;
  const Json gate = _wallet_gate_config(config, mode);

  // Summed here as well as in _wallet_figures, because the first gate and the reason text need it
  // and the figures do not exist yet.
  double redeemable_cash_pnl = 0.0;
  for (const auto& position : redeemable_positions) redeemable_cash_pnl += _member_number(position, "cashPnl");
  const double adjusted_pnl = leaderboard_pnl + redeemable_cash_pnl;

  // Gives the reference an object to bind to when no open positions are passed. They then count as
  // an empty list, with an open profit of 0 and 0 percent.
  static const std::vector<Json> no_positions;
  const std::vector<Json>& open = open_positions ? *open_positions : no_positions;
  const double open_pnl = _sum_open_cash_pnl(open);
  const double open_pnl_pct = _open_pnl_pct(open);

  // Gate 1: total profit.
  if (adjusted_pnl < gate["min_total_pnl"].get<double>()) return std::nullopt;

  Json stats = _wallet_figures(closed_positions, redeemable_positions, open, leaderboard_pnl, leaderboard_volume,
                               trade_count, /*open_in_honesty=*/true);
  const double profit_ratio = stats["profit_ratio"].get<double>();
  const double capital_efficiency_ratio = stats["capital_efficiency_ratio"].get<double>();
  const double honesty_ratio = stats["honesty_ratio"].get<double>();
  const std::int64_t positive_closed = stats["positive_closed"].get<std::int64_t>();
  const std::int64_t closed_count = stats["closed_count"].get<std::int64_t>();

  const double min_positive = gate["min_positive_ratio"].get<double>();
  const double min_efficiency = gate["min_capital_efficiency_ratio"].get<double>();
  const double min_honesty = gate["min_honesty_ratio"].get<double>();
  const double min_open_pct = gate["min_open_pnl_pct"].get<double>();
  // Gates 2 to 5: win rate, capital efficiency, honesty, open profit.
  if (!(profit_ratio >= min_positive)) return std::nullopt;
  // Written as a negated >= so that a NaN on either side refuses the wallet, where a plain < would
  // let it through.
  if (!(capital_efficiency_ratio >= min_efficiency)) return std::nullopt;
  if (!(honesty_ratio >= min_honesty)) return std::nullopt;
  if (!(open_pnl_pct >= min_open_pct)) return std::nullopt;
  // Gate 6: trade count.
  if (trade_count < gate["min_trade_count"].get<std::int64_t>()) return std::nullopt;

  // Names the win rate in every case and adds a gate only when its threshold is above the neutral
  // value. The total-profit and trade-count gates are not named, though the wallet has passed them
  // too.
  std::string pass = "win-rate";
  if (min_efficiency > 0.0) pass += "+capital-efficiency";
  if (min_honesty > 0.0) pass += "+honesty";
  if (min_open_pct > -100.0) pass += "+open-pnl";

  std::string reason = "Adj PnL: " + gate_dollars(adjusted_pnl) + " (LB: " + gate_dollars(leaderboard_pnl) +
                       " + R: " + gate_dollars(redeemable_cash_pnl) + ") | Open PnL: " + gate_dollars(open_pnl) +
                       " | Open PnL %: " + value::format_fixed(open_pnl_pct, 2) +
                       "% | Honesty: " + value::format_fixed(honesty_ratio, 2) +
                       " | Win Rate: " + value::c_format("%.0f%%", profit_ratio * 100.0) + " (" +
                       std::to_string(positive_closed) + "/" + std::to_string(closed_count) +
                       ") | Capital Efficiency: " + value::c_format("%.2f%%", capital_efficiency_ratio * 100.0) +
                       " | Pass: " + pass + " | Trades: " + std::to_string(trade_count);

  // Set after the figures, which places it last in the record's key order.
  stats["quality_gate_pass"] = pass;
  return std::make_pair(std::move(stats), std::move(reason));
}

}  // namespace quillmoor::app::strategies
