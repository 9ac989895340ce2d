// TelegramPoller: the status, configuration and risk reports.
#include <stdexcept>
#include <string>

#include "app/telegram/telegram.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// "ON" for a truthy member, else "OFF" (absent included).
std::string switch_of(const Json& status, const char* key) {
  // The end check has to come first, as an absent member has no value to test.
  auto it = status.find(key);
  return it != status.end() && value::truthy(*it) ? "ON" : "OFF";
}

// Two decimals; absent, null and zero give 0.00, a text is read as a number.
std::string amount_of(const Json& status, const char* key) {
  // A stored 5 is shown as "5.00".
  return value::format_fixed(value::figure_or_zero(status, key), 2);
}

// The value's text; absent (or null) gives 0.
std::string count_text(const Json& status, const char* key) {
  // Used for counts, so the value keeps its own form and gets no decimals: 3 stays "3".
  auto it = status.find(key);
  return it == status.end() || it->is_null() ? "0" : value::to_text(*it);
}

// The runner's status map; one that is no object raises.
Json status_map(TelegramRunnerView& runner) {
  Json status = runner.status();
  // Without this check a list or null would look like a map with each member missing, and the
  // report would show plausible values of "OFF" and "0.00".
  if (!status.is_object()) throw std::invalid_argument("the strategy runner's status is not a map");
  return status;
}

}  // namespace

// Mode comes from dry_run through switch_of, so an absent or false member reads "LIVE". With two
// copy positions and no whale member, the last line is "Open Positions: 2 copy | 0 whale".
std::string TelegramPoller::_format_status() {
  const Json status = status_map(_runner());
  // The std::string around the mode lets the chain of `+` begin with a string: two character
  // pointers cannot be added.
  return "Bot Status\n"
         "Mode: " + std::string(switch_of(status, "dry_run") == "ON" ? "PAPER" : "LIVE") + "\n"
         "Copy: " + switch_of(status, "copy_enabled") + "\n"
         "Whale: " + switch_of(status, "whale_enabled") + "\n"
         "Monitor: " + switch_of(status, "whale_monitor_enabled") + "\n"
         "Telegram: " + switch_of(status, "telegram_notify_signals") + "\n"
         "Open Positions: " + count_text(status, "open_copy_positions") + " copy | " +
         count_text(status, "open_whale_positions") + " whale";
}

std::string TelegramPoller::_format_config() {
  // One snapshot serves the whole report, so its lines belong to the same moment.
  const Json status = status_map(_runner());
  return "Runtime Config\n"
         "Copy size: $" + amount_of(status, "copy_order_usd_size") + "\n"
         "Whale size: $" + amount_of(status, "whale_order_usd_size") + "\n"
         "Paper balance: $" + amount_of(status, "paper_trading_initial_balance") + "\n"
         "Copy max price: " + amount_of(status, "copy_max_position_price") + "\n"
         "Whale max price: " + amount_of(status, "whale_max_position_price") + "\n"
         "Mirror copy closes: " + switch_of(status, "mirror_copy_closes") + "\n"
         "Mirror whale exits: " + switch_of(status, "whale_mirror_exit_trades") + "\n"
         "Side flip: " + switch_of(status, "whale_allow_side_flip");
}

// Each rule shows its switch and its figures side by side, and the figures appear even when the
// switch is off. An enabled stop at 12.5 reads "ON @ 12.50%"; the take profit is a price and
// carries a dollar sign instead.
std::string TelegramPoller::_format_risk() {
  const Json status = status_map(_runner());
  return "Risk Settings\n"
         "Hard Stop Loss: " + switch_of(status, "hard_stop_loss_enabled") + " @ " +
         amount_of(status, "hard_stop_loss_pct") + "%\n"
         "Trailing Stop: " + switch_of(status, "trailing_stop_enabled") + " @ trigger " +
         amount_of(status, "trailing_stop_trigger_pct") + "% / close " +
         amount_of(status, "trailing_stop_close_pct") + "%\n"
         "Hard Take Profit: " + switch_of(status, "hard_take_profit_enabled") + " @ $" +
         amount_of(status, "hard_take_profit_price");
}

}  // namespace quillmoor::app
