// The market gateway: prices (the live feed first, then the order book) and
// a market's tick size and minimum order size.
#include <stdexcept>
#include <string>
#include <utility>

#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
namespace net = platform::net;
using razezozide::detail::error_text;
using razezozide::detail::gateway_log;
using razezozide::detail::get_request;
using razezozide::detail::open_http;
using razezozide::detail::to_number;

namespace {

constexpr double PRICE_REQUEST_TIMEOUT = 10.0;
constexpr double LIVE_PRICE_MAX_AGE = 10.0;

// A price as the service writes it: a number, or a decimal text; none for
// anything else.
std::optional<double> price_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return value::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The live feed's price when it answers one above 0; its errors count as no
// price and are not logged.
std::optional<double> live_price(const std::shared_ptr<PriceProvider>& provider, const std::string& token_id,
                                 std::string_view side) {
  if (!provider) return std::nullopt;
  try {
    auto price = provider->get_price(token_id, side, LIVE_PRICE_MAX_AGE);
    if (price && *price > 0) return price;
  } catch (...) {
  }
  return std::nullopt;
}

// A host set with a trailing "/" asks the same paths as one without.
net::HttpRequest book_request(const std::string& host, const std::string& token_id) {
  return get_request(clob_client::endpoints::url_for(host, clob_client::endpoints::GET_ORDER_BOOK),
                     PRICE_REQUEST_TIMEOUT, {{"token_id", token_id}});
}
net::HttpRequest price_request(const std::string& host, const std::string& token_id) {
  return get_request(clob_client::endpoints::url_for(host, clob_client::endpoints::GET_PRICE), PRICE_REQUEST_TIMEOUT,
                     {{"token_id", token_id}, {"side", "buy"}});
}

// A side of a book answer: an absent or false member counts as no levels.
std::optional<double> best_of_side(const Json& book, const char* member, std::string_view side) {
  if (!book.is_object()) throw std::invalid_argument("order book answer is not an object");
  auto it = book.find(member);
  if (it == book.end() || !value::truthy(*it)) return std::nullopt;
  return razezozide::_best_book_price(*it, side);
}

}  // namespace

std::optional<double> razezozide::_best_book_price(const Json& levels, std::string_view side) {
  // An object or a text walks as keys or characters, none of them a level.
  if (levels.is_object() || levels.is_string()) return std::nullopt;
  if (!levels.is_array()) throw platform::ValueError("price levels are not a list: " + value::literal(levels));
  std::optional<double> best;
  for (const auto& level : levels) {
    if (!level.is_object()) continue;
    auto it = level.find("price");
    if (it == level.end()) continue;
    auto price = price_value(*it);
    if (!price) continue;
    if (!best || (side == "ask" ? *price < *best : *price > *best)) best = price;
  }
  return best;
}

Task<std::optional<double>> RazezozideExecutor::get_price(std::string token_id, Side side) {
  const bool buy = side == Side::BUY;
  if (auto live = live_price(_ws_price_provider, token_id, buy ? "buy" : "sell")) co_return live;
  try {
    auto fetching = open_http(_http).request(book_request(settings.ziva_host, token_id));
    net::HttpResponse resp = co_await std::move(fetching);
    if (resp.status != 200) co_return std::nullopt;
    co_return best_of_side(resp.json(), buy ? "asks" : "bids", buy ? "ask" : "bid");
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    gateway_log().warning("Failed to fetch price for {}: {}", token_id, platform::error_text(e));
  }
  co_return std::nullopt;
}

Task<std::optional<double>> RazezozideExecutor::get_token_price(std::string token_id) {
  if (token_id.empty()) co_return std::nullopt;
  if (auto live = live_price(_ws_price_provider, token_id, "sell")) co_return live;
  try {
    auto asking = open_http(_http).request(price_request(settings.ziva_host, token_id));
    net::HttpResponse resp = co_await std::move(asking);
    if (resp.status == 200) {
      Json body = resp.json();
      if (!body.is_object()) throw std::invalid_argument("price answer is not an object");
      auto it = body.find("price");
      if (it == body.end() || it->is_null()) co_return std::nullopt;
      co_return to_number(*it);
    }
    auto fetching = open_http(_http).request(book_request(settings.ziva_host, token_id));
    resp = co_await std::move(fetching);
    if (resp.status != 200) co_return std::nullopt;
    co_return best_of_side(resp.json(), "bids", "bid");
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    gateway_log().warning("Failed to fetch real-time price for token {}: {}", token_id, platform::error_text(e));
  }
  co_return std::nullopt;
}

Task<OrderbookConstraints> RazezozideExecutor::_get_orderbook_constraints(std::string token_id) {
  OrderbookConstraints out{"0.01", std::nullopt};
  try {
    auto fetching = open_http(_http).request(book_request(settings.ziva_host, token_id));
    net::HttpResponse resp = co_await std::move(fetching);
    if (resp.status == 200) {
      Json book = resp.json();
      if (!book.is_object()) throw std::invalid_argument("order book answer is not an object");
      // A tick size of null, "", 0 or false keeps the default; a number
      // becomes its shortest text.
      if (auto it = book.find("tick_size"); it != book.end() && !it->is_null() && *it != Json("") &&
                                            !(it->is_number() && it->get<double>() == 0) && *it != Json(false))
        out.first = value::to_text(*it);
      if (auto it = book.find("min_order_size"); it != book.end() && !it->is_null() && !value::to_text(*it).empty())
        out.second = to_number(*it);
    }
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    gateway_log().warning("Failed to fetch orderbook constraints for {}: {}", token_id, platform::error_text(e));
  }
  co_return out;
}

}  // namespace quillmoor::app
