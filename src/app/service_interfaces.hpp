#pragma once
// What the shared helpers (utils) use of the services built on top of them:
// the market gateway (RazezozideExecutor), the alert service (AlertService)
// and the Telegram notifier (TelegramPoller). Those services implement these
// interfaces; tests give small fakes. Everything here runs on the event loop.
#include <optional>
#include <string>
#include <vector>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;
class StateStore;
struct Position;  // app/razezozide/razezozide.hpp

// The market gateway (RazezozideExecutor implements it).
class MarketGateway {
 public:
  virtual ~MarketGateway() = default;
  // The open positions of the account's funder wallet (`ziva_funder`) on the
  // exchange; empty when no funder is set. Failures raise.
  virtual platform::Task<std::vector<Position>> get_positions() = 0;
};

// The Telegram notifier.
class TelegramNotifier {
 public:
  virtual ~TelegramNotifier() = default;
  // Sends the text as one message to each chat of `telegram_allowed_chat_ids`
  // (none while that list is empty); nothing while `telegram_bot_token` is
  // empty. A failed send to one chat is logged as a warning, not raised.
  virtual platform::Task<void> send_message(std::string text) = 0;
};

// The alert service.
class AlertServiceInterface {
 public:
  virtual ~AlertServiceInterface() = default;

  // The market gateway the service built and uses.
  virtual MarketGateway& executor() = 0;
  // The global state store given to the service.
  virtual StateStore& state() = 0;
  // The notifier set by set_telegram_notifier; null until one is set.
  virtual TelegramNotifier* telegram_notifier() = 0;

  // True while trading is simulated: "dry_run" of the stored runtime
  // configuration when that is an object holding the key, else the setting.
  virtual bool is_dry_run() const = 0;
  // The settings overlaid with the stored runtime configuration (an object).
  virtual Json get_runtime_config() const = 0;

  // Dry run: the simulated account's balance in USD. Live: none without
  // `ziva_private_key` or `ziva_funder`, else the wallet's available USDC.
  virtual platform::Task<std::optional<double>> get_available_trading_balance() = 0;
  // With `include_paper`: the simulated account's open positions (prices
  // refreshed first); without: the market gateway's get_positions().
  virtual platform::Task<std::vector<Position>> get_open_positions(bool include_paper) = 0;
};

}  // namespace quillmoor::app
