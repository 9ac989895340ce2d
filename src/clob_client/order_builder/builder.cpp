/*
 * Computes an order's two integer amounts, fills the record of the requested version and passes it
 * to that version's exchange builder for signing. The four public build calls run through
 * build_checked, which finds the rounding and computes the amounts, and then through build, which
 * chooses contract and fields. One pair of templates serves four argument types by testing at
 * compile time which members a type has. The amount and price functions are static and need no
 * signer, while building and hashing throw without one. The price search is a single walk over two
 * small adapters, one for records and one for JSON.
 */
#include "clob_client/order_builder/builder.hpp"

#include <stdexcept>

#include "clob_client/config.hpp"
#include "clob_client/constants.hpp"
#include "clob_client/order_builder/constants.hpp"
#include "clob_client/order_builder/helpers.hpp"
#include "clob_client/order_utils/exchange_order_builder_v1.hpp"
#include "clob_client/order_utils/exchange_order_builder_v2.hpp"
#include "clob_client/order_utils/utils.hpp"
#include "platform/value/number.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::order_builder {

namespace model = order_utils::model;
using platform::value::Json;

namespace {

// Being noreturn lets SideArg::resolve end in this call without a return statement after it.
[[noreturn]] void side_error() {
  throw platform::ValueError(std::string("order_args.side must be '") + BUY + "' or '" + SELL + "'");
}

// The quantity derived through the price, limited to `a` decimals: anything
// beyond the (a + 4)-th decimal is rounded up into it, then anything beyond
// the a-th is cut off.
double round_derived(double x, int a) {
  // With a = 4, 10 / 0.3 = 33.333… goes up at eight decimals to 33.33333334, still has too many,
  // and is cut to 33.3333. A value that already fits in `a` decimals is left alone.
  if (decimal_places(x) > a) {
    // Rounding up first absorbs binary noise below the true result: 5.699999999999999 becomes 5.7
    // here, where cutting at once would give 5.6999. Noise above the true result is removed by the
    // cut that follows.
    x = round_up(x, a + 4);
    if (decimal_places(x) > a) x = round_down(x, a);
  }
  return x;
}

// The key is compared as text, so "0.010" is not found although it equals 0.01. The returned
// reference points into the constant table and stays valid for the whole run.
const RoundConfig& round_config_for(const std::string& tick_size) {
  const auto it = ROUNDING_CONFIG.find(tick_size);
  if (it == ROUNDING_CONFIG.end()) throw std::out_of_range("unknown tick size '" + tick_size + "'");
  return it->second;
}

// ---- Book levels ---------------------------------------------------------------

double level_number(const Json& v, const char* key) {
  // Null is tested first, so an empty field of a record fails with the same exception type and
  // text as a key absent from a JSON level.
  if (v.is_null()) throw std::out_of_range(std::string("book level without \"") + key + "\"");
  if (v.is_string()) return platform::value::to_float(v.get<std::string>());
  if (v.is_number()) return v.get<double>();
  throw platform::ValueError(std::string("book level \"") + key + "\" is not a number");
}

// Reads a list of records without copying it, so the list must outlive the adapter. A field is
// turned into a number only when asked for, so a malformed level that the walk does not reach
// raises no error.
struct SummaryLevels {
  const std::vector<OrderSummary>& levels;
  std::size_t size() const { return levels.size(); }
  double price(std::size_t i) const { return level_number(levels[i].price, "price"); }
  double amount(std::size_t i) const { return level_number(levels[i].size, "size"); }
};

// The same interface over JSON, which lets walk_book serve both forms.
struct JsonLevels {
  const Json& levels;
  // Anything but an array, null included, counts as an empty book and so ends as "no match" in
  // walk_book.
  std::size_t size() const { return levels.is_array() ? levels.size() : 0; }
  double field(std::size_t i, const char* key) const {
    const Json& level = levels.at(i);
    if (!level.is_object() || !level.contains(key)) {
      throw std::out_of_range(std::string("book level without \"") + key + "\"");
    }
    return level_number(level.at(key), key);
  }
  double price(std::size_t i) const { return field(i, "price"); }
  double amount(std::size_t i) const { return field(i, "size"); }
};

// Walks the levels from the last to the first; `collateral` adds size × price
// per level, otherwise the size alone.
template <class Levels>
double walk_book(const Levels& levels, double amount_to_match, std::string_view order_type, bool collateral) {
  // This holds for every order type, and it also guarantees that level 0 exists for the fallback
  // at the end.
  if (levels.size() == 0) throw std::runtime_error("no match");
  double total = 0;
  // The index is unsigned, so it is tested before it is decremented: the body sees size - 1 down
  // to 0 and the loop ends without wrapping round.
  for (std::size_t i = levels.size(); i-- > 0;) {
    if (collateral) {
      const double size = levels.amount(i);
      const double price = levels.price(i);
      total += size * price;
      // For levels 0.60 × 100, 0.55 × 10 and 0.50 × 10 with a target of 12, the total runs 5,
      // 10.5, 70.5 and the result is 0.60. The result is the price of the level where the walk
      // stops, not an average over the levels used.
      if (total >= amount_to_match) return price;
    } else {
      total += levels.amount(i);
      if (total >= amount_to_match) return levels.price(i);
    }
  }
  // The order type is compared by its text. Bids of 50 at 0.40 and 20 at 0.45 hold 70 shares, so a
  // target of 71 throws for FOK and gives 0.40 for other types.
  if (order_type == OrderType::FOK) throw std::runtime_error("no match");
  return levels.price(0);
}

}  // namespace

Side SideArg::resolve() const {
  // The enum form cannot fail; only text can reach side_error.
  if (const Side* side = std::get_if<Side>(&value_)) return *side == Side::BUY ? Side::BUY : Side::SELL;
  const std::string& text = std::get<std::string>(value_);
  if (text == BUY) return Side::BUY;
  if (text == SELL) return Side::SELL;
  side_error();
}

// ---- Amounts -------------------------------------------------------------------

OrderAmounts OrderBuilder::get_order_amounts(const SideArg& side, double size, double price,
                                             const RoundConfig& round_config) {
  const double raw_price = round_normal(price, round_config.price);
  const Side resolved = side.resolve();
  if (resolved == Side::BUY) {
    // The size is rounded before it is multiplied, so both amounts describe the same quantity.
    // Selling 7.123 at 0.333 with tick size 0.001 uses 7.12 shares and 2.37096 collateral, which
    // gives 7120000 and 2370960.
    const double raw_taker_amt = round_down(size, round_config.size);
    const double raw_maker_amt = round_derived(raw_taker_amt * raw_price, round_config.amount);
    return {Side::BUY, to_token_decimals(raw_maker_amt), to_token_decimals(raw_taker_amt)};
  }
  const double raw_maker_amt = round_down(size, round_config.size);
  const double raw_taker_amt = round_derived(raw_maker_amt * raw_price, round_config.amount);
  return {Side::SELL, to_token_decimals(raw_maker_amt), to_token_decimals(raw_taker_amt)};
}

OrderAmounts OrderBuilder::get_market_order_amounts(const SideArg& side, double amount, double price,
                                                    const RoundConfig& round_config) {
  // Unlike a limit price, 0.579 at two decimals becomes 0.57 here. The lower price gives a buy
  // more shares per unit of collateral and a sell less collateral per share.
  const double raw_price = round_down(price, round_config.price);
  const Side resolved = side.resolve();
  // The same number of decimals applies whether the amount is collateral or shares.
  const double raw_maker_amt = round_down(amount, round_config.size);
  if (resolved == Side::BUY) {
    // Floating-point division by zero would give infinity instead of an exception, and that would
    // go on into rounding and integer conversion. A sell multiplies, so a zero price just gives a
    // zero taker amount.
    if (raw_price == 0) throw std::domain_error("division by zero");
    const double raw_taker_amt = round_derived(raw_maker_amt / raw_price, round_config.amount);
    return {Side::BUY, to_token_decimals(raw_maker_amt), to_token_decimals(raw_taker_amt)};
  }
  const double raw_taker_amt = round_derived(raw_maker_amt * raw_price, round_config.amount);
  return {Side::SELL, to_token_decimals(raw_maker_amt), to_token_decimals(raw_taker_amt)};
}

// ---- Market price from the book ----------------------------------------------------

double OrderBuilder::calculate_buy_market_price(const std::vector<OrderSummary>& positions, double amount_to_match,
                                                std::string_view order_type) {
  // The target of a buy is collateral, the same unit as the amount in get_market_order_amounts; a
  // sell counts shares in both places.
  return walk_book(SummaryLevels{positions}, amount_to_match, order_type, /*collateral=*/true);
}

double OrderBuilder::calculate_buy_market_price(const Json& positions, double amount_to_match,
                                                std::string_view order_type) {
  return walk_book(JsonLevels{positions}, amount_to_match, order_type, /*collateral=*/true);
}

double OrderBuilder::calculate_sell_market_price(const std::vector<OrderSummary>& positions, double amount_to_match,
                                                 std::string_view order_type) {
  return walk_book(SummaryLevels{positions}, amount_to_match, order_type, /*collateral=*/false);
}

double OrderBuilder::calculate_sell_market_price(const Json& positions, double amount_to_match,
                                                 std::string_view order_type) {
  return walk_book(JsonLevels{positions}, amount_to_match, order_type, /*collateral=*/false);
}

// ---- Building ------------------------------------------------------------------------

OrderBuilder::OrderBuilder(std::shared_ptr<const Signer> signer_, std::optional<int> signature_type_,
                           std::optional<std::string> funder_)
    : signer(std::move(signer_)),
      signature_type(signature_type_.value_or(model::to_int(model::SignatureTypeV2::EOA))),
      funder(funder_ ? std::move(funder_) : (signer ? std::optional<std::string>(signer->address()) : std::nullopt)) {}

std::string OrderBuilder::_v2_order_signer() const {
  // This branch does not need a signer. The empty text results when the builder has neither funder
  // nor signer, or when the funder given was itself empty.
  if (signature_type == model::to_int(model::SignatureTypeV2::ZIVA_1271)) return funder.value_or("");
  if (!signer) throw std::logic_error("the order builder has no signer");
  return signer->address();
}

template <class Args>
SignedOrder OrderBuilder::build_checked(const Args& order_args, const CreateOrderOptions& options, int version,
                                        std::optional<std::int64_t> fee_rate_bps, bool market) const {
  // Looking up the tick size first makes an unknown one the reported error even when the side is
  // wrong too.
  const RoundConfig& round_config = round_config_for(options.tick_size);
  OrderAmounts amounts;
  // The presence of an `amount` member marks a market order. The test has to be `if constexpr`,
  // because the branch not taken names members that the argument type may lack.
  if constexpr (requires { order_args.amount; }) {
    amounts = get_market_order_amounts(order_args.side, order_args.amount, order_args.price, round_config);
  } else {
    amounts = get_order_amounts(order_args.side, order_args.size, order_args.price, round_config);
  }
  return build(order_args, amounts, options, version, fee_rate_bps, market);
}

template <class Args>
SignedOrder OrderBuilder::build(const Args& order_args, const OrderAmounts& amounts, const CreateOrderOptions& options,
                                int version, std::optional<std::int64_t> fee_rate_bps, bool market) const {
  if (!signer) throw std::logic_error("the order builder has no signer");
  const ContractConfig contract_config = get_contract_config(signer->get_chain_id());
  const std::string timestamp = std::to_string(order_utils::current_millis());
  // The constructor takes the signer's address when no funder is given, and a signer exists here,
  // so the maker is empty only if the funder was given as empty text.
  const std::string maker = funder.value_or("");
  const std::string maker_amount = std::to_string(amounts.maker_amount);
  const std::string taker_amount = std::to_string(amounts.taker_amount);

  if (version == 1) {
    // Tested before the record is filled, so the caller gets this message and not an error from
    // converting the type number.
    if (signature_type == model::to_int(model::SignatureTypeV2::ZIVA_1271)) {
      throw std::invalid_argument("signature type ZIVA_1271 is not supported for v1 orders");
    }
    const std::string& exchange_address =
        options.neg_risk ? contract_config.neg_risk_exchange.get() : contract_config.exchange.get();
    std::int64_t resolved_fee_rate_bps = 0;
    // Being optional, the parameter can tell "not given" from 0: with 100 in the arguments, 25
    // gives 25, 0 gives 0 and no value gives 100.
    if (fee_rate_bps) {
      resolved_fee_rate_bps = *fee_rate_bps;
    } else if constexpr (requires { order_args.fee_rate_bps; }) {
      resolved_fee_rate_bps = order_args.fee_rate_bps;
    }
    std::string taker = ZERO_ADDRESS;
    // Version 2 arguments can also build a version 1 order; members they lack, such as the taker
    // and the nonce, keep the defaults set here.
    if constexpr (requires { order_args.taker; }) taker = order_args.taker;
    std::string nonce = "0";
    if constexpr (requires { order_args.nonce; }) nonce = std::to_string(order_args.nonce);
    std::string expiration = "0";
    if constexpr (requires { order_args.expiration; }) {
      if (!market) expiration = std::to_string(order_args.expiration);
    }
    // Designated initializers must follow the declaration order of the struct, so a field moved
    // there must be moved here as well.
    const model::OrderDataV1 data{
        .maker = maker,
        .taker = std::move(taker),
        .tokenId = order_args.token_id,
        .makerAmount = maker_amount,
        .takerAmount = taker_amount,
        .side = amounts.side,
        .feeRateBps = std::to_string(resolved_fee_rate_bps),
        .nonce = std::move(nonce),
        .signer = signer->address(),
        .expiration = std::move(expiration),
        .signatureType = model::signature_type_v1_from_int(signature_type),
    };
    return order_utils::ExchangeOrderBuilderV1(exchange_address, signer->get_chain_id(), signer)
        .build_signed_order(data);
  }

  if (version == 2) {
    const std::string& exchange_address =
        options.neg_risk ? contract_config.neg_risk_exchange_v2.get() : contract_config.exchange_v2.get();
    std::string metadata = BYTES32_ZERO;
    // Arguments without metadata keep the zero value. The builder code below is read without such
    // a test, so each argument type must have that member.
    if constexpr (requires { order_args.metadata; }) metadata = order_args.metadata;
    std::optional<std::string> expiration;
    if constexpr (requires { order_args.expiration; }) {
      if (!market) expiration = std::to_string(order_args.expiration);
    }
    if (!market && !expiration) expiration = "0";
    // The constructor accepts any signature type number; the conversion in this record is what
    // refuses an unknown one such as 7, so the error appears at build time.
    const model::OrderDataV2 data{
        .maker = maker,
        .tokenId = order_args.token_id,
        .makerAmount = maker_amount,
        .takerAmount = taker_amount,
        .side = amounts.side,
        .signer = _v2_order_signer(),
        .signatureType = model::signature_type_v2_from_int(signature_type),
        .timestamp = timestamp,
        .metadata = std::move(metadata),
        .builder = order_args.builder_code,
        .expiration = std::move(expiration),
    };
    return order_utils::ExchangeOrderBuilderV2(exchange_address, signer->get_chain_id(), signer)
        .build_signed_order(data);
  }

  // Reached only after tick size, side and chain have been accepted, so a wrong version is
  // reported after those.
  throw platform::ValueError("unsupported order version " + std::to_string(version));
}

std::string OrderBuilder::build_order_hash(const SignedOrder& order, bool neg_risk) const {
  if (!signer) throw std::logic_error("the order builder has no signer");
  const ContractConfig contract_config = get_contract_config(signer->get_chain_id());
  // The version comes from the record the order holds. The exchange address enters the digest, so
  // `neg_risk` must have the value used when the order was built, or the hash will belong to no
  // order that was signed.
  if (const auto* v2 = std::get_if<SignedOrderV2>(&order)) {
    const std::string& exchange =
        neg_risk ? contract_config.neg_risk_exchange_v2.get() : contract_config.exchange_v2.get();
    const order_utils::ExchangeOrderBuilderV2 exchange_builder(exchange, signer->get_chain_id(), signer);
    return exchange_builder.build_order_hash(exchange_builder.build_order_typed_data(*v2));
  }
  const std::string& exchange = neg_risk ? contract_config.neg_risk_exchange.get() : contract_config.exchange.get();
  const order_utils::ExchangeOrderBuilderV1 exchange_builder(exchange, signer->get_chain_id(), signer);
  return exchange_builder.build_order_hash(exchange_builder.build_order_typed_data(std::get<SignedOrderV1>(order)));
}

// The templates are private and defined in this source file, so these four overloads are what
// instantiate them; a new argument type needs its own overload here.
SignedOrder OrderBuilder::build_order(const OrderArgsV2& order_args, const CreateOrderOptions& options, int version,
                                      std::optional<std::int64_t> fee_rate_bps) const {
  return build_checked(order_args, options, version, fee_rate_bps, /*market=*/false);
}

SignedOrder OrderBuilder::build_order(const OrderArgsV1& order_args, const CreateOrderOptions& options, int version,
                                      std::optional<std::int64_t> fee_rate_bps) const {
  return build_checked(order_args, options, version, fee_rate_bps, /*market=*/false);
}

// The flag only governs the expiration, while the amounts follow from the `amount` member, so the
// flag and the argument type must agree.
SignedOrder OrderBuilder::build_market_order(const MarketOrderArgsV2& order_args, const CreateOrderOptions& options,
                                             int version, std::optional<std::int64_t> fee_rate_bps) const {
  return build_checked(order_args, options, version, fee_rate_bps, /*market=*/true);
}

SignedOrder OrderBuilder::build_market_order(const MarketOrderArgsV1& order_args, const CreateOrderOptions& options,
                                             int version, std::optional<std::int64_t> fee_rate_bps) const {
  return build_checked(order_args, options, version, fee_rate_bps, /*market=*/true);
}

}  // namespace quillmoor::clob_client::order_builder
