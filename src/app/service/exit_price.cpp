// AlertService: exit price, managed-position age and stale-positions state.
#include <string>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/ws_manager.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// How old the market feed's book may be for its price to count (seconds).
constexpr double FEED_PRICE_MAX_AGE_SECONDS = 10.0;
// The age of a record whose timestamps cannot be read: old enough to prune.
constexpr double UNKNOWN_AGE_SECONDS = 31536000.0;

}  // namespace

platform::Task<std::optional<double>> AlertService::_current_exit_price(Position& position) {
  const std::string token_id(value::strip(position.token_id.value_or("")));
  if (!token_id.empty()) {
    try {
      const std::optional<double> ws_price = ws_manager->get_price(token_id, "sell", FEED_PRICE_MAX_AGE_SECONDS);
      if (ws_price && *ws_price > 0.0) {
        position.current_price_source = "websocket";
        co_return *ws_price;
      }
    } catch (const std::exception&) {
      // a failing feed is passed over without a word; the gateway is next
    }
    try {
      auto asking = executor->get_price(token_id, Side::SELL);
      const std::optional<double> live_price = co_await std::move(asking);
      if (live_price && *live_price > 0.0) {
        position.current_price_source = "clob_book";
        co_return *live_price;
      }
    } catch (const std::exception& e) {
      if (platform::is_cancellation(e)) throw;
      si::log().debug("Failed to fetch live exit price for {}: {}", token_id, platform::error_text(e));
    }
  }
  if (position.cur_price > 0.0) {
    position.current_price_source = "positions_api";
    co_return position.cur_price;
  }
  co_return std::nullopt;
}

double AlertService::_get_position_age_seconds(const Json& meta, double now) const {
  for (const char* key : {"added_at", "extreme_price_updated_at"}) {
    const Json& stamp = si::member_or_null(meta, key);
    if (stamp.is_number()) return now - stamp.get<double>();
  }
  const Json& updated_at = si::member_or_null(meta, "updated_at");
  if (!updated_at.is_string()) return UNKNOWN_AGE_SECONDS;
  const std::optional<value::Instant> stamp =
      value::parse_iso8601(updated_at.get_ref<const std::string&>(), value::NaiveZone::Local);
  if (!stamp) return UNKNOWN_AGE_SECONDS;
  return now - value::to_seconds(*stamp);
}

bool AlertService::are_positions_stale() const { return _positions_stale; }

double AlertService::get_positions_stale_age_seconds() const {
  if (!_positions_stale) return 0.0;
  return platform::now() - _last_known_good_positions_at;
}

}  // namespace quillmoor::app
