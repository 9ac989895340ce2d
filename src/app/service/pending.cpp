// AlertService: what the shared helpers call and later work provides.
//
// Each operation below throws std::logic_error naming itself until its own
// theme builds it: the gateway's wallet reads (the gateway then implements
// MarketGateway), and the balance and open-position reads with the paper
// account. Nothing assembles the service before they exist.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

MarketGateway& AlertService::market_gateway() {
  throw std::logic_error("AlertService::market_gateway: the gateway's wallet reads are not built yet.");
}

platform::Task<std::optional<double>> AlertService::get_available_trading_balance() {
  throw std::logic_error("AlertService::get_available_trading_balance is not built yet.");
  co_return std::nullopt;
}

platform::Task<std::vector<Position>> AlertService::get_open_positions(bool) {
  throw std::logic_error("AlertService::get_open_positions is not built yet.");
  co_return std::vector<Position>{};
}

}  // namespace quillmoor::app
