// AlertService: service status and the dry-run flag.
#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace si = service_internal;

// Builds a fresh record on each call from sources that may each be absent: the two feeds, the last
// warning, the last order and trade events and the dust counter. A missing market feed reads as
// {"connected": false}, while a missing user feed reads as null.
Json AlertService::status() const {
  Json market_status =
      ws_manager ? si::feed_status([&] { return ws_manager->get_status(); }) : Json{{"connected", false}};
  Json user_status = user_ws_manager ? si::feed_status([&] { return user_ws_manager->get_status(); }) : Json();

  Json record = Json::object();
  record["last_warning"] = last_warning ? *last_warning : Json();
  record["dry_run"] = is_dry_run();
  // Has to come before the next line, which moves market_status away.
  record["websocket_connected"] = platform::value::truthy(si::member_or_null(market_status, "connected"));
  record["market_websocket"] = std::move(market_status);
  record["user_websocket"] = std::move(user_status);
  record["last_user_order_event"] =
      user_ws_manager && user_ws_manager->last_order_event ? *user_ws_manager->last_order_event : Json();
  record["last_user_trade_event"] =
      user_ws_manager && user_ws_manager->last_trade_event ? *user_ws_manager->last_trade_event : Json();
  record["dust_cleanup_count"] = dust_cleanup_task ? dust_cleanup_task->cleanup_count() : 0LL;
  return record;
}

// Starts from the setting and lets the stored runtime_config overlay replace it, so a stored
// change counts from the next call.
bool AlertService::is_dry_run() const {
  bool dry_run = settings.dry_run;
  state->view_meta("runtime_config", [&dry_run](const Json& overlay) {
    if (!overlay.is_object()) return;
    // A key that is present wins even when its value is null: a true setting with {"dry_run":
    // null} gives false.
    if (auto it = overlay.find("dry_run"); it != overlay.end()) dry_run = platform::value::truthy(*it);
  });
  return dry_run;
}

}  // namespace quillmoor::app
