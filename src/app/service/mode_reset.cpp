// AlertService: the mode-switch reset and the re-basing of an unused paper
// account.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// Where the live mode's managed records wait while paper trading runs.
constexpr const char* PARKED_LIVE_RECORDS = "managed_positions_live";

// Each mode keeps its own managed records. Called once the new mode is in
// force (`to_paper`: the mode entered): leaving live trading parks the live
// records (their positions stay in the wallet, and their exit state with
// them); leaving paper trading drops the paper records (the paper account
// is reset with them) and puts the parked live records back.
void switch_managed_positions(StateStore& state, bool to_paper) {
  if (to_paper) {
    state.set_meta(PARKED_LIVE_RECORDS, state.get_all_managed_positions());
    state.clear_managed_positions();
    return;
  }
  const Json parked = state.get_meta(PARKED_LIVE_RECORDS);
  state.clear_managed_positions();
  if (parked.is_object() && !parked.empty()) state.set_all_managed_positions(parked);
  state.set_meta(PARKED_LIVE_RECORDS, Json::object());
}

}  // namespace

void AlertService::set_unused_paper_balance(double balance) {
  Json account = _get_paper_account();
  if (!account["positions"].empty() || !account["closed"].empty()) return;
  account["balance"] = balance;
  account["initial_balance"] = balance;
  _set_paper_account(std::move(account));
}

void AlertService::reset_trading_state_for_mode_switch() {
  const Json config = get_runtime_config();
  const double initial =
      value::round_half_even(si::number_or(si::member_or_null(config, "paper_trading_initial_balance"), 1000.0), 6);

  state->clear_timestamps();
  switch_managed_positions(*state, is_dry_run());
  state->set_meta("portfolio_history", Json::array());
  state->set_meta("decision_log", Json::array());
  state->set_meta("whale_side_flip_stats", _default_whale_side_flip_stats());

  Json account = Json::object();
  account["balance"] = initial;
  account["initial_balance"] = initial;
  account["positions"] = Json::object();
  account["closed"] = Json::array();
  state->set_meta("paper_trading", std::move(account));

  // The trading history is emptied through its store, so that no save of
  // the store still pending writes the old records back over it.
  const std::filesystem::path folder = history_state->path().parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  history_state->replace_document(Json::array());

  // The next view of the portfolio is computed for the new account: nothing
  // of the old one is served from the cache, and a computation under way
  // keeps its result to those who asked for it before the switch.
  _portfolio_status_cache.reset();
  _portfolio_status_cached_at = 0.0;
  _portfolio_status_inflight.reset();
  _last_known_good_positions.clear();
  _last_known_good_positions_at = 0.0;
  _positions_stale = false;
  ++_mode_generation;
}

std::optional<std::string> AlertService::_mode_switch_refusal(std::uint64_t generation, bool dry_run) const {
  if (!mode_switched_since(generation)) return std::nullopt;
  return std::string("Skipped because the trading mode switched from ") + trading_mode_name(dry_run) +
         " while the signal was in flight (now " + trading_mode_name(is_dry_run()) + "); nothing was placed.";
}

void AlertService::_store_in_live_records(const std::function<void()>& write) {
  if (!is_dry_run()) {
    write();
    return;
  }
  // The swap and the write happen in one loop step: no other task sees the
  // live records in place.
  const Json paper = state->get_all_managed_positions();
  const auto paper_back = [&] {
    switch_managed_positions(*state, /*to_paper=*/true);
    if (paper.is_object() && !paper.empty()) state->set_all_managed_positions(paper);
  };
  switch_managed_positions(*state, /*to_paper=*/false);
  try {
    write();
  } catch (...) {
    paper_back();
    throw;
  }
  paper_back();
}

}  // namespace quillmoor::app
