#pragma once
// Test support without a test framework (the fuzz targets use it too): the
// settings of a test, every outside address pointed at loopback.
#include <string>

#include "app/config.hpp"

namespace quillmoor::app::service_testing {

// Points every outside-service address of `s` at `http_base` (and the market
// channel at `ws_base` + "/ws/market").
inline void point_services_at(Settings& s, const std::string& http_base, const std::string& ws_base) {
  s.ziva_host = http_base;
  s.ziva_meta_host = http_base;
  s.ziva_data_host = http_base;
  s.ziva_ws_host = ws_base + "/ws/market";
  s.ziva_relayer_host = http_base;
  s.pusd_rpc_endpoints = {http_base};
  s.release_feed_url = http_base;
  s.openrouter_base_url = http_base;
  s.telegram_api_base_url = http_base;
  s.news_aggregator_base_url = http_base;
}

}  // namespace quillmoor::app::service_testing
