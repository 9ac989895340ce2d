#pragma once
// The order builder: turns the caller's order arguments into a signed exchange
// order of version 1 or 2. It computes the maker and taker amounts from side,
// price and size (or amount) rounded to the market's tick size, chooses the
// exchange contract for the version and the negative-risk flag, fills the
// order record and has the exchange order builder of the version salt and
// sign it. It also finds a market order's price in one side of a book.
//
// The builder's fields are set at construction and only read afterwards, so
// several builds may run on one builder at once on different threads.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clob_client/clob_types.hpp"
#include "clob_client/order_utils/model/order_data_v1.hpp"
#include "clob_client/order_utils/model/order_data_v2.hpp"
#include "clob_client/order_utils/model/side.hpp"
#include "clob_client/signer.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::clob_client::order_builder {

using order_utils::model::Side;
using order_utils::model::SignedOrderV1;
using order_utils::model::SignedOrderV2;

using clob_client::SignedOrder;

// Decimal places per tick size: of the price, of the quantity the caller
// chose (size or amount), and of the quantity derived from it through the
// price. Exactly these four tick sizes.
inline const std::map<std::string, RoundConfig, std::less<>> ROUNDING_CONFIG = {
    {"0.1", RoundConfig{.price = 1, .size = 2, .amount = 3}},
    {"0.01", RoundConfig{.price = 2, .size = 2, .amount = 4}},
    {"0.001", RoundConfig{.price = 3, .size = 2, .amount = 5}},
    {"0.0001", RoundConfig{.price = 4, .size = 2, .amount = 6}},
};

// The side of an order's amounts: a Side member, or exactly the text "BUY" or
// "SELL" (case counts). A bare integer is no side and does not convert.
class SideArg {
 public:
  SideArg(Side side) : value_(side) {}
  SideArg(std::string_view text) : value_(std::string(text)) {}
  SideArg(const std::string& text) : value_(text) {}
  SideArg(const char* text) : value_(std::string(text)) {}

  // BUY or SELL, or std::invalid_argument
  // "order_args.side must be 'BUY' or 'SELL'".
  Side resolve() const;

 private:
  std::variant<Side, std::string> value_;
};

// The side and the two amounts of an order in millionths of a token: the
// maker amount is what the maker gives, the taker amount what it receives.
struct OrderAmounts {
  Side side;
  std::int64_t maker_amount;
  std::int64_t taker_amount;
  bool operator==(const OrderAmounts&) const = default;
};

class OrderBuilder {
 public:
  // Without a signature type: EOA (0). Without a funder: the signer's address
  // when there is a signer (an empty funder text stays empty). Never fails;
  // a builder without signer can compute amounts and prices but not build.
  explicit OrderBuilder(std::shared_ptr<const Signer> signer, std::optional<int> signature_type = std::nullopt,
                        std::optional<std::string> funder = std::nullopt);

  const std::shared_ptr<const Signer> signer;
  const int signature_type;  // a SignatureTypeV2 number as configured, not checked here
  const std::optional<std::string> funder;

  // The `signer` of a version-2 order: the funder for ZIVA_1271 (the wallet
  // contract signs), otherwise the key's address.
  std::string _v2_order_signer() const;

  // A limit order. In this order: the tick size must be a key of
  // ROUNDING_CONFIG (std::out_of_range), the amounts (get_order_amounts), the
  // chain's contract set (its own error; std::logic_error without a signer),
  // the clock in milliseconds; then version 1 (std::invalid_argument "signature
  // type ZIVA_1271 is not supported for v1 orders"; the fee rate is
  // `fee_rate_bps` when given, 0 included, else the arguments' own, else 0) or
  // version 2, or std::invalid_argument "unsupported order version <n>".
  // Errors of the exchange order builders pass through.
  SignedOrder build_order(const OrderArgsV2& order_args, const CreateOrderOptions& options, int version = 2,
                          std::optional<std::int64_t> fee_rate_bps = std::nullopt) const;
  SignedOrder build_order(const OrderArgsV1& order_args, const CreateOrderOptions& options, int version = 2,
                          std::optional<std::int64_t> fee_rate_bps = std::nullopt) const;

  // A market order: as build_order with get_market_order_amounts; the
  // version-1 order's expiration is "0", the version-2 order's is left to the
  // exchange order builder (which writes "0").
  SignedOrder build_market_order(const MarketOrderArgsV2& order_args, const CreateOrderOptions& options,
                                 int version = 2, std::optional<std::int64_t> fee_rate_bps = std::nullopt) const;
  SignedOrder build_market_order(const MarketOrderArgsV1& order_args, const CreateOrderOptions& options,
                                 int version = 2, std::optional<std::int64_t> fee_rate_bps = std::nullopt) const;

  // The exchange's name for a signed order, known before it is posted: the
  // EIP-712 digest of the order under the domain of its version's exchange
  // (the negative-risk exchange when `neg_risk`) on the signer's chain, "0x"
  // and 64 lower-case hexadecimal digits. The book answers with this id and
  // cancels by it. std::logic_error without a signer.
  std::string build_order_hash(const SignedOrder& order, bool neg_risk) const;

  // Limit order amounts. The price is rounded to nearest at the config's
  // price decimals (before the side is checked), the size down at its size
  // decimals; the collateral (size × price, one double product) goes through
  // the two-stage rounding below. Buy: maker gives collateral, takes shares;
  // sell: the other way round. No range checks.
  static OrderAmounts get_order_amounts(const SideArg& side, double size, double price,
                                        const RoundConfig& round_config);

  // Market order amounts. The price is rounded down at its decimals. Buy:
  // `amount` is collateral, rounded down, and the shares are amount ÷ price;
  // sell: `amount` is shares, rounded down, and the collateral is amount ×
  // price. A buy whose price rounds to zero throws std::domain_error
  // "division by zero".
  //
  // Two-stage rounding of the derived quantity x with a = round_config.amount:
  // when x has more than a decimals it is rounded up at a + 4 decimals and,
  // if it still has more than a, rounded down at a.
  static OrderAmounts get_market_order_amounts(const SideArg& side, double amount, double price,
                                               const RoundConfig& round_config);

  // The price of a market buy from the asks: the levels are taken from the
  // last of the list to the first, adding size × price to a running total,
  // and the first level at which the total reaches `amount_to_match`
  // (collateral) gives the price. When the list runs out: std::runtime_error
  // "no match" for FOK, else the first level's price. An empty list: "no
  // match". Levels are OrderSummary records or JSON objects with "price" and
  // "size" (text parsed as a number, or numbers); a level without them throws
  // std::out_of_range, text that is no number std::invalid_argument.
  static double calculate_buy_market_price(const std::vector<OrderSummary>& positions, double amount_to_match,
                                           std::string_view order_type);
  static double calculate_buy_market_price(const platform::value::Json& positions, double amount_to_match,
                                           std::string_view order_type);
  // The same over the bids, adding sizes (shares) alone; a level's price is
  // read only when it is the result.
  static double calculate_sell_market_price(const std::vector<OrderSummary>& positions, double amount_to_match,
                                            std::string_view order_type);
  static double calculate_sell_market_price(const platform::value::Json& positions, double amount_to_match,
                                            std::string_view order_type);

 private:
  template <class Args>
  SignedOrder build(const Args& order_args, const OrderAmounts& amounts, const CreateOrderOptions& options, int version,
                    std::optional<std::int64_t> fee_rate_bps, bool market) const;
  template <class Args>
  SignedOrder build_checked(const Args& order_args, const CreateOrderOptions& options, int version,
                            std::optional<std::int64_t> fee_rate_bps, bool market) const;
};

}  // namespace quillmoor::clob_client::order_builder
