// AlertService: what the shared helpers call and later work provides.
//
// The operation below throws std::logic_error naming itself until its own
// theme builds it: the gateway's wallet reads (the gateway then implements
// MarketGateway). Nothing assembles the service before it exists.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

MarketGateway& AlertService::market_gateway() {
  throw std::logic_error("AlertService::market_gateway: the gateway's wallet reads are not built yet.");
}

}  // namespace quillmoor::app
