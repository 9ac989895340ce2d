// AlertService: market icons.
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// The record's keys that may carry the picture address, in the order tried.
constexpr const char* ICON_KEYS[] = {"image", "icon", "thumbnail", "imageUrl", "iconUrl"};

}  // namespace

platform::Task<std::optional<std::string>> AlertService::get_market_icon_url(std::optional<std::string> market_slug) {
  const std::string slug(value::strip(market_slug.value_or("")));
  if (slug.empty()) co_return std::nullopt;

  // The entry's lifetime runs from the start of the look-up that filled it.
  const double now = platform::now();
  if (auto it = _market_icon_cache.find(slug);
      it != _market_icon_cache.end() && now - it->second.first < _market_icon_cache_ttl_seconds)
    co_return it->second.second;

  std::optional<std::string> icon;
  try {
    auto fetching = executor->_fetch_meta_market_payload_by_slug(slug);
    const Json record = (co_await std::move(fetching)).value_or(Json::object());
    for (const char* key : ICON_KEYS) {
      const Json& found = si::member_or_null(record, key);
      if (!value::truthy(found)) continue;
      icon = std::string(value::strip(value::to_text(found)));
      break;
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    icon.reset();
  }
  _market_icon_cache[slug] = {now, icon};
  co_return icon;
}

}  // namespace quillmoor::app
