// AlertService: the mode-switch reset and the re-basing of an unused paper
// account.
#include <filesystem>
#include <utility>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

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
  state->clear_managed_positions();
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
}

}  // namespace quillmoor::app
