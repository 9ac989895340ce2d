// The market gateway's core: construction and closing.
#include "app/razezozide/razezozide.hpp"

#include "app/ws_manager.hpp"
#include "platform/net/http_client.hpp"

namespace quillmoor::app {

namespace {

// The shared client: 30 s for each phase of a request unless the request
// brings its own; redirects are not followed.
platform::net::HttpClientOptions gateway_http_options() {
  platform::net::HttpClientOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = o.pool_timeout = 30.0;
  return o;
}

}  // namespace

RazezozideExecutor::RazezozideExecutor(Settings& settings_)
    : settings(settings_), _http(std::make_unique<platform::net::HttpClient>(gateway_http_options())) {}

RazezozideExecutor::~RazezozideExecutor() = default;

void RazezozideExecutor::attach_ws_price_provider(std::shared_ptr<PriceProvider> provider) {
  _ws_price_provider = std::move(provider);
}

Task<void> RazezozideExecutor::close() {
  _http.reset();
  co_return;
}

}  // namespace quillmoor::app
