// AlertService: construction, wiring and the user feed.
#include <utility>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/order_executor.hpp"
#include "app/paths.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;

AlertService::AlertService(Settings& settings_, std::shared_ptr<StateStore> state_, UserFeedFactory make_user_feed)
    : settings(settings_), state(std::move(state_)), _make_user_feed(std::move(make_user_feed)) {
  if (!_make_user_feed) {
    _make_user_feed = [](const std::string& ws_base_url, const std::string& api_key, const std::string& api_secret,
                         const std::string& api_passphrase) {
      return std::make_shared<UserWSManager>(ws_base_url, api_key, api_secret, api_passphrase);
    };
  }
  // The stored credentials are in the settings already: the start loads them
  // once (load_stored_credentials), before the service is built.
  executor = std::make_shared<RazezozideExecutor>(settings);
  ws_manager = std::make_shared<RazezozideWSManager>(settings.ziva_ws_host);
  executor->attach_ws_price_provider(ws_manager);

  user_ws_manager = _build_user_ws_manager();
  order_executor = std::make_shared<OrderExecutor>(executor, user_ws_manager);

  // last_warning, the notifier, the risk controller, the market locks and the
  // dust cleaner start empty, as declared.
  copy_state = StrategyStateStore::open("copy_trading");
  history_state = StateStore::open(settings.trading_history_path, "trading history");
  ai_model_health_state = AIModelHealthStore::open(runtime_path(AI_MODEL_HEALTH_FILE));

  // The limits, times and caches hold their declared initial values.
  _copy_state_store = copy_state;

  _migrate_decision_log_gates();
  // Last, so that the recovery reads the migrated decision log.
  _audit_managed_position_sources_on_startup();
  // What was watched when the program stopped is watched again.
  _restore_watched_orders();
}

AlertService::~AlertService() = default;

std::shared_ptr<UserWSManager> AlertService::_build_user_ws_manager() {
  if (!si::is_set(settings.ziva_api_key) || !si::is_set(settings.ziva_api_secret) || !si::is_set(settings.ziva_api_passphrase))
    return nullptr;
  std::shared_ptr<UserWSManager> feed;
  try {
    feed = _make_user_feed(settings.ziva_ws_host, *settings.ziva_api_key, *settings.ziva_api_secret,
                           *settings.ziva_api_passphrase);
  } catch (const std::exception& e) {
    si::log().warning("Failed to initialize UserWSManager with provided API credentials: {}", platform::error_text(e));
    return nullptr;
  }
  // Orders whose answer was lost are told by their own order and trade events.
  if (feed) {
    feed->on_trade = [this](const Json& trade) { _on_user_trade(trade); };
    feed->on_order = [this](const Json& order) { _on_user_order(order); };
  }
  return feed;
}

bool AlertService::_user_feed_is_current() const {
  if (!user_ws_manager) return false;
  return user_ws_manager->api_key == settings.ziva_api_key.value_or("") &&
         user_ws_manager->api_secret == settings.ziva_api_secret.value_or("") &&
         user_ws_manager->api_passphrase == settings.ziva_api_passphrase.value_or("");
}

void AlertService::_set_user_ws_manager(std::shared_ptr<UserWSManager> feed) {
  user_ws_manager = std::move(feed);
  if (order_executor) order_executor->_user_ws = user_ws_manager;
}

bool AlertService::_ensure_user_ws_manager() {
  // A running feed is replaced only by _renew_user_ws_manager, which stops it.
  if (user_ws_manager && (_user_feed_is_current() || user_ws_manager->running())) return false;
  auto feed = _build_user_ws_manager();
  if (!feed && !user_ws_manager) return false;
  _set_user_ws_manager(feed);
  return feed != nullptr;
}

platform::Task<bool> AlertService::_renew_user_ws_manager(bool start_new) {
  if (_user_feed_is_current()) co_return false;
  const std::shared_ptr<UserWSManager> old = user_ws_manager;
  if (!old && !start_new) co_return false;
  const bool was_running = old && old->running();
  std::shared_ptr<UserWSManager> feed = _build_user_ws_manager();
  if (!old && !feed) co_return false;
  // Handed over first, so that no order is confirmed from the old feed
  // while it stops.
  _set_user_ws_manager(feed);
  if (old) {
    si::log().info("The order-book API credentials changed: the user feed is rebuilt.");
    auto stopping = old->stop();
    co_await std::move(stopping);
  }
  if (feed && (was_running || start_new)) {
    auto starting = feed->start();
    co_await std::move(starting);
  }
  co_return true;
}

void AlertService::set_telegram_notifier(std::shared_ptr<TelegramNotifier> notifier) {
  _telegram_notifier = std::move(notifier);
}

void AlertService::set_risk_controller(std::shared_ptr<PositionLimiter> risk_controller) {
  _risk_controller = std::move(risk_controller);
}

StateStore& AlertService::state_store() { return *state; }

MarketGateway& AlertService::market_gateway() { return *executor; }

}  // namespace quillmoor::app
