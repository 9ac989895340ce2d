// AlertService: what the shared helpers call and later work provides.
//
// The market gateway implements MarketGateway. The balance and open-position
// reads throw std::logic_error naming themselves until the paper account's
// theme builds them. Nothing assembles the service before they exist.
#include <stdexcept>

#include "app/service/service.hpp"

namespace quillmoor::app {

MarketGateway& AlertService::market_gateway() { return *executor; }

platform::Task<std::optional<double>> AlertService::get_available_trading_balance() {
  throw std::logic_error("AlertService::get_available_trading_balance is not built yet.");
  co_return std::nullopt;
}

platform::Task<std::vector<Position>> AlertService::get_open_positions(bool) {
  throw std::logic_error("AlertService::get_open_positions is not built yet.");
  co_return std::vector<Position>{};
}

}  // namespace quillmoor::app
