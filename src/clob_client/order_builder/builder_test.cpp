/*
 * Tests amounts, book prices, order fields, signatures and the order in which errors are reported.
 * The amount and price tests call static functions directly, while the building tests use a
 * fixture that installs a fixed clock and so can expect an exact timestamp. Signatures are not
 * compared with stored bytes: the digest is computed again from the order and the signing address
 * recovered from it, which also shows which exchange contract the order was signed for. Expected
 * amounts are millionths of a token.
 */
#include "clob_client/order_builder/builder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "clob_client/config.hpp"
#include "clob_client/constants.hpp"
#include "clob_client/order_builder/test_util.hpp"
#include "clob_client/order_utils/exchange_order_builder_v1.hpp"
#include "clob_client/order_utils/exchange_order_builder_v2.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::clob_client::order_builder {
namespace {

namespace eth = platform::eth;
namespace crypto = platform::crypto;
using order_utils::model::SignatureTypeV1;
using order_utils::model::SignatureTypeV2;
using platform::value::Json;

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";  // of kKey, computed independently
// Differs from kAddress, so the tests can tell whether a field was filled from the funder or from
// the key.
constexpr char kFunder[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
// Far beyond the range of a 64-bit integer, which is why token ids are handled as text.
constexpr char kToken[] = "71321045679252212594626385532706912750332728571942532289631379312455583992563";

const RoundConfig& rc(const std::string& tick) { return ROUNDING_CONFIG.at(tick); }
using builder_testing::dec;
using builder_testing::grid_text;

// Integer powers keep the expected amounts exact, with no floating-point step. The result fits for
// n up to 18, and n of zero or less gives 1.
std::int64_t pow10(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

TEST(RoundingConfig, HoldsExactlyTheFourTickSizes) {
  // The size check catches an added row, which the lookups below would not notice.
  ASSERT_EQ(ROUNDING_CONFIG.size(), 4u);
  EXPECT_EQ(rc("0.1"), (RoundConfig{1, 2, 3}));
  EXPECT_EQ(rc("0.01"), (RoundConfig{2, 2, 4}));
  EXPECT_EQ(rc("0.001"), (RoundConfig{3, 2, 5}));
  EXPECT_EQ(rc("0.0001"), (RoundConfig{4, 2, 6}));
}

// ---- Amounts ----------------------------------------------------------------------

TEST(OrderAmounts, LimitAndMarketTables) {
  struct Case {
    const char* name;
    // Chooses the function under test and with it the meaning of the quantity: collateral for a
    // market buy, shares in the other cases.
    bool market;
    const char* side;
    double quantity;  // size or amount
    double price;
    const char* tick;
    OrderAmounts expected;
  };
  // Three rows traced: 100 / 0.0133 = 7518.79699248… is cut at six decimals to 7518.796992, giving
  // 7518796992. For 5 at 0.579 the price drops to 0.57, and 5 / 0.57 = 8.771929… is cut at four
  // decimals to 8.7719, giving 8771900. Selling 10 at 0.345 uses 0.34 and yields 3.4, giving
  // 3400000.
  const Case cases[] = {
      {"limit buy 10 at 0.56", false, "BUY", 10, 0.56, "0.01", {Side::BUY, 5600000, 10000000}},
      {"limit sell 10 at 0.56", false, "SELL", 10, 0.56, "0.01", {Side::SELL, 10000000, 5600000}},
      {"limit buy 21.04 at 0.58", false, "BUY", 21.04, 0.58, "0.01", {Side::BUY, 12203200, 21040000}},
      {"limit sell 7.123 at 0.333", false, "SELL", 7.123, 0.333, "0.001", {Side::SELL, 7120000, 2370960}},
      {"limit price between ticks rounds to nearest",
       false,
       "BUY",
       10,
       0.575,
       "0.01",
       {Side::BUY, 5700000, 10000000}},  // 57.49999999999999 -> 0.57
      {"market buy 10 at 0.3", true, "BUY", 10, 0.3, "0.01", {Side::BUY, 10000000, 33333300}},
      {"market buy 100 at 0.0133", true, "BUY", 100, 0.0133, "0.0001", {Side::BUY, 100000000, 7518796992}},
      {"market buy 10 at 0.5", true, "BUY", 10, 0.5, "0.1", {Side::BUY, 10000000, 20000000}},
      {"market buy 2 at 0.001", true, "BUY", 2, 0.001, "0.001", {Side::BUY, 2000000, 2000000000}},
      {"market price between ticks rounds down", true, "BUY", 5, 0.579, "0.01", {Side::BUY, 5000000, 8771900}},
      {"market sell 10 at 0.345 rounds the price down",
       true,
       "SELL",
       10,
       0.345,
       "0.01",
       {Side::SELL, 10000000, 3400000}},
      // On-grid prices and sizes keep their value (rounding the bare double
      // product used to give 0.56, 0.56 and a size of 0.28 here):
      {"market buy 5 at 0.57", true, "BUY", 5, 0.57, "0.01", {Side::BUY, 5000000, 8771900}},
      {"market sell 10 at 0.57", true, "SELL", 10, 0.57, "0.01", {Side::SELL, 10000000, 5700000}},
      {"limit buy 0.29 at 0.5", false, "BUY", 0.29, 0.5, "0.01", {Side::BUY, 145000, 290000}},
  };
  for (const Case& c : cases) {
    const OrderAmounts got = c.market ? OrderBuilder::get_market_order_amounts(c.side, c.quantity, c.price, rc(c.tick))
                                      : OrderBuilder::get_order_amounts(c.side, c.quantity, c.price, rc(c.tick));
    // EXPECT lets the remaining rows run after a mismatch, and the message prints both computed
    // amounts.
    EXPECT_EQ(got, c.expected) << c.name << ": " << got.maker_amount << " / " << got.taker_amount;
  }
}

TEST(OrderAmounts, SidesAndRefusals) {
  // The enum and the text form must lead to identical results in both functions.
  EXPECT_EQ(OrderBuilder::get_order_amounts(Side::SELL, 10, 0.56, rc("0.01")),
            OrderBuilder::get_order_amounts("SELL", 10, 0.56, rc("0.01")));
  EXPECT_EQ(OrderBuilder::get_market_order_amounts(Side::BUY, 10, 0.3, rc("0.01")),
            OrderBuilder::get_market_order_amounts("BUY", 10, 0.3, rc("0.01")));
  // Wrong case, empty text and a leading space are all refused: the text is neither trimmed nor
  // folded to one case.
  for (const char* bad : {"sell", "Buy", "", " BUY"}) {
    try {
      OrderBuilder::get_order_amounts(bad, 10, 0.5, rc("0.01"));
      // Reached only when the call did not throw.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "order_args.side must be 'BUY' or 'SELL'");
    }
    EXPECT_THROW(OrderBuilder::get_market_order_amounts(bad, 10, 0.5, rc("0.01")), std::invalid_argument);
  }
  // The price is rounded before the side is looked at.
  EXPECT_THROW(OrderBuilder::get_order_amounts("sell", 10, std::nan(""), rc("0.01")), std::invalid_argument);
  // Both failures are std::invalid_argument, so the type cannot show which came first. The message
  // can: it must not be the one about the side.
  try {
    OrderBuilder::get_order_amounts("sell", 10, std::nan(""), rc("0.01"));
  } catch (const std::invalid_argument& e) {
    EXPECT_STRNE(e.what(), "order_args.side must be 'BUY' or 'SELL'");
  }
  // A market buy below one tick divides by zero; a sell there is just worth nothing.
  EXPECT_THROW(OrderBuilder::get_market_order_amounts("BUY", 10, 0.004, rc("0.01")), std::domain_error);
  EXPECT_EQ(OrderBuilder::get_market_order_amounts("SELL", 10, 0.004, rc("0.01")),
            (OrderAmounts{Side::SELL, 10000000, 0}));
  // No range checks: negative quantities go through the same arithmetic.
  EXPECT_EQ(OrderBuilder::get_order_amounts("BUY", -10, 0.5, rc("0.01")),
            (OrderAmounts{Side::BUY, -5000000, -10000000}));
}

// Every price of every tick grid is used as it is: a market order at a grid
// price gives the same amounts as one priced a little above it, which rounds
// down to that grid price; sells and limit buys of 100 shares give exactly
// 100 × price in millionths.
TEST(OrderAmounts, EveryGridPriceIsUsedAsItIs) {
  // Each tick size is paired with its number of decimals, from which the grid and the expected
  // collateral are computed.
  const std::pair<const char*, int> ticks[] = {{"0.1", 1}, {"0.01", 2}, {"0.001", 3}, {"0.0001", 4}};
  for (const auto& [tick, places] : ticks) {
    const RoundConfig& config = rc(tick);
    const double step = dec(tick);
    // With two decimals this is 100 - 1 = 99, so the prices run from 0.01 to 0.99, leaving out 0
    // and 1.
    const int count = static_cast<int>(pow10(places)) - 1;
    for (int k = 1; k <= count; ++k) {
      const std::string text = grid_text(k, places);
      const double price = dec(text);
      // Four tenths of a step stays below the next grid price: 0.57 becomes 0.574, which must
      // round down to 0.57 again.
      const double above = price + 0.4 * step;
      // ASSERT ends the test at the first mismatch; otherwise a systematic error could print
      // thousands of failures, as the finest grid alone has 9999 prices.
      ASSERT_EQ(OrderBuilder::get_market_order_amounts("BUY", 25, price, config),
                OrderBuilder::get_market_order_amounts("BUY", 25, above, config))
          << tick << " " << text;
      // 100 shares at k / 10^places, in millionths, is k × 10^(8 - places). For k = 57 and two
      // decimals that is 57 × 10^6 = 57000000, or 57 tokens.
      const std::int64_t collateral = k * pow10(8 - places);
      ASSERT_EQ(OrderBuilder::get_market_order_amounts("SELL", 100, price, config),
                (OrderAmounts{Side::SELL, 100000000, collateral}))
          << tick << " " << text;
      ASSERT_EQ(OrderBuilder::get_order_amounts("BUY", 100, price, config),
                (OrderAmounts{Side::BUY, collateral, 100000000}))
          << tick << " " << text;
    }
  }
}

// ---- Market price from the book --------------------------------------------------------

std::vector<OrderSummary> levels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<OrderSummary> out;
  // Each pair is price first, then size, stored as JSON text. The order is kept, so the last pair
  // given is the first level the walk reads.
  for (const auto& [price, size] : pairs) out.push_back(OrderSummary{Json(price), Json(size)});
  return out;
}

TEST(MarketPrice, WalksTheBookFromItsLastLevel) {
  // The lowest ask stands last, where the walk begins, so the price found rises as more collateral
  // is needed.
  const auto asks = levels({{"0.60", "100"}, {"0.55", "10"}, {"0.50", "10"}});
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 8, OrderType::FOK), 0.55);  // 5, then 10.5
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 5, OrderType::FOK), 0.50);  // an equal total counts
  // A target of zero is already met by the first level read, with a total of 5.
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 0, OrderType::FOK), 0.50);
  // The whole list holds 5 + 5.5 + 60 = 70.5 of collateral, short of 100, so types other than FOK
  // fall back to the price of the first level.
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 100, OrderType::FAK), 0.60);
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 100, OrderType::GTC), 0.60);
  try {
    OrderBuilder::calculate_buy_market_price(asks, 100, OrderType::FOK);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no match");
  }

  // For bids the highest price stands last, so the walk again starts at the best level.
  const auto bids = levels({{"0.40", "50"}, {"0.45", "20"}});
  EXPECT_EQ(OrderBuilder::calculate_sell_market_price(bids, 30, OrderType::FOK), 0.40);  // 20, then 70 shares
  EXPECT_EQ(OrderBuilder::calculate_sell_market_price(bids, 20, OrderType::FOK), 0.45);
  EXPECT_EQ(OrderBuilder::calculate_sell_market_price(bids, 71, OrderType::FAK), 0.40);
  EXPECT_THROW(OrderBuilder::calculate_sell_market_price(bids, 71, OrderType::FOK), std::runtime_error);

  // An empty book fails for FAK as well, unlike a book that merely runs out.
  for (const char* type : {OrderType::FOK, OrderType::FAK}) {
    EXPECT_THROW(OrderBuilder::calculate_buy_market_price(std::vector<OrderSummary>{}, 1, type), std::runtime_error);
    EXPECT_THROW(OrderBuilder::calculate_sell_market_price(Json::array(), 1, type), std::runtime_error);
    EXPECT_THROW(OrderBuilder::calculate_sell_market_price(Json(), 1, type), std::runtime_error);  // absent
  }
}

TEST(MarketPrice, MappingsAndNumbersReadLikeRecords) {
  // Text and plain numbers are mixed on purpose, even between levels of one book.
  const Json asks = Json::parse(R"([{"price": "0.60", "size": "100"}, {"price": 0.55, "size": 10},
                                    {"price": "0.5", "size": "10"}])");
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 8, OrderType::FOK), 0.55);
  EXPECT_EQ(OrderBuilder::calculate_buy_market_price(asks, 100, OrderType::FAK), 0.60);
  // The sizes add up to 10 and then 20, which passes 15 at the middle level.
  EXPECT_EQ(OrderBuilder::calculate_sell_market_price(asks, 15, OrderType::FOK), 0.55);

  // A level without a size fails; the sell walk reads prices only where it stops.
  EXPECT_THROW(OrderBuilder::calculate_buy_market_price(Json::parse(R"([{"price": "0.5"}])"), 1, OrderType::FOK),
               std::out_of_range);
  // The first level has a null price. A sell of 5 is filled by the last level alone, so that null
  // is never read.
  const auto priceless =
      std::vector<OrderSummary>{OrderSummary{Json(), Json("5")}, OrderSummary{Json("0.4"), Json("5")}};
  EXPECT_EQ(OrderBuilder::calculate_sell_market_price(priceless, 5, OrderType::FOK), 0.4);
  // The last level gives only 0.4 × 5 = 2 of collateral, so the buy walk moves on to the first
  // level and fails on its null price.
  EXPECT_THROW(OrderBuilder::calculate_buy_market_price(priceless, 5, OrderType::FOK), std::out_of_range);
  EXPECT_THROW(OrderBuilder::calculate_buy_market_price(levels({{"abc", "1"}}), 1, OrderType::FOK),
               std::invalid_argument);
}

// ---- The order builder ------------------------------------------------------------------

class FixedClock final : public platform::Clock {
 public:
  // Takes the time in seconds, fractions allowed.
  explicit FixedClock(double t) : t_(t) {}
  double time() const override { return t_; }
  double monotonic() const override { return 0; }

 private:
  double t_;
};

// Gives the building tests a fixed time, a signer, a standard limit order and helpers that recover
// the address behind a signature.
class OrderBuilderTest : public ::testing::Test {
 protected:
  // The clock is handed over as a pointer to a fixture member, so TearDown has to take it out
  // again before the fixture is destroyed.
  void SetUp() override { platform::set_clock(&clock_); }
  void TearDown() override { platform::set_clock(nullptr); }

  static std::shared_ptr<const Signer> signer(std::int64_t chain = POLYGON) {
    return std::make_shared<const Signer>(kKey, chain);
  }
  // Buys 10 shares for 10 × 0.56 = 5.6 collateral; tests change single fields of it to provoke one
  // difference at a time.
  static OrderArgsV2 limit_buy() { return OrderArgsV2{.token_id = kToken, .price = 0.56, .size = 10, .side = "BUY"}; }

  // The address that signed a version-2 order, given the exchange contract it
  // was meant for.
  static std::string v2_signer_of(const SignedOrderV2& order, const std::string& exchange) {
    // The digest is rebuilt from the order and the given exchange. The signer passed here only
    // completes the builder; the address returned comes from the signature inside the order.
    order_utils::ExchangeOrderBuilderV2 b(exchange, POLYGON, signer());
    const std::string hash = b.build_order_hash(b.build_order_typed_data(order));
    const auto digest = crypto::hex_decode_fixed<32>(hash);
    // 132 characters are "0x" and 130 hexadecimal digits, the 65 bytes of r, s and v.
    const auto sig = eth::Signature::from_bytes(crypto::hex_decode(order.signature.substr(0, 132)));
    return eth::to_checksum_address(eth::recover_address(digest, sig));
  }
  static std::string v1_signer_of(const SignedOrderV1& order, const std::string& exchange) {
    order_utils::ExchangeOrderBuilderV1 b(exchange, POLYGON, signer());
    const std::string hash = b.build_order_hash(b.build_order_typed_data(order));
    const auto digest = crypto::hex_decode_fixed<32>(hash);
    const auto sig = eth::Signature::from_bytes(crypto::hex_decode(order.signature));
    return eth::to_checksum_address(eth::recover_address(digest, sig));
  }

  // The half second shows that the order's timestamp keeps milliseconds: 1767225600.5 must appear
  // as "1767225600500".
  FixedClock clock_{1767225600.5};
  // Taken for the same chain as the default signer, since the chain also enters the signed digest.
  const ContractConfig contracts_ = get_contract_config(POLYGON);
};

TEST_F(OrderBuilderTest, ConstructorDefaults) {
  const OrderBuilder plain(signer());
  EXPECT_EQ(plain.signature_type, 0);
  EXPECT_EQ(plain.funder, kAddress);

  const OrderBuilder empty_funder(signer(), 2, "");
  EXPECT_EQ(empty_funder.funder, "");

  const OrderBuilder keyless(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(keyless.funder, std::nullopt);
  EXPECT_EQ(keyless.signature_type, 0);
  // The arguments must be valid here: std::out_of_range and std::invalid_argument both derive from
  // std::logic_error, so a bad tick size or side would pass this check as well.
  EXPECT_THROW(keyless.build_order(limit_buy(), {"0.01", false}), std::logic_error);
  // Amounts and prices need no key.
  EXPECT_EQ(keyless.get_order_amounts("BUY", 10, 0.56, rc("0.01")).maker_amount, 5600000);
}

TEST_F(OrderBuilderTest, LimitOrderVersion2) {
  const OrderBuilder builder(signer());
  const auto order = std::get<SignedOrderV2>(builder.build_order(limit_buy(), {"0.01", false}));
  EXPECT_EQ(order.maker, kAddress);
  EXPECT_EQ(order.signer, kAddress);
  EXPECT_EQ(order.tokenId, kToken);
  EXPECT_EQ(order.makerAmount, "5600000");
  EXPECT_EQ(order.takerAmount, "10000000");
  EXPECT_EQ(order.side, Side::BUY);
  EXPECT_EQ(order.signatureType, SignatureTypeV2::EOA);
  EXPECT_EQ(order.timestamp, "1767225600500");
  EXPECT_EQ(order.metadata, BYTES32_ZERO);
  EXPECT_EQ(order.builder, BYTES32_ZERO);
  EXPECT_EQ(order.expiration, "0");
  EXPECT_EQ(v2_signer_of(order, contracts_.exchange_v2), kAddress);

  // Changing the side to SELL must swap the two amounts, and the optional fields must arrive in
  // the order unchanged.
  OrderArgsV2 args = limit_buy();
  args.expiration = 1767229200;
  args.side = "SELL";
  // 62 zeros and two digits make 64 hexadecimal digits, a full 32-byte value.
  args.builder_code = "0x" + std::string(62, '0') + "2a";
  args.metadata = "0x" + std::string(63, '0') + "7";
  const auto sell = std::get<SignedOrderV2>(builder.build_order(args, {"0.01", false}));
  EXPECT_EQ(sell.side, Side::SELL);
  EXPECT_EQ(sell.makerAmount, "10000000");
  EXPECT_EQ(sell.takerAmount, "5600000");
  EXPECT_EQ(sell.expiration, "1767229200");
  EXPECT_EQ(sell.builder, args.builder_code);
  EXPECT_EQ(sell.metadata, args.metadata);
}

TEST_F(OrderBuilderTest, ExchangeContractFollowsVersionAndNegativeRisk) {
  const OrderBuilder builder(signer());
  const auto v2 = std::get<SignedOrderV2>(builder.build_order(limit_buy(), {"0.01", false}));
  const auto v2_neg = std::get<SignedOrderV2>(builder.build_order(limit_buy(), {"0.01", true}));
  EXPECT_EQ(v2_signer_of(v2, contracts_.exchange_v2), kAddress);
  // Recovery against the wrong contract does not fail but yields some other address, so the
  // inequality shows that the exchange address is part of what was signed.
  EXPECT_NE(v2_signer_of(v2, contracts_.neg_risk_exchange_v2), kAddress);
  EXPECT_EQ(v2_signer_of(v2_neg, contracts_.neg_risk_exchange_v2), kAddress);
  EXPECT_NE(v2_signer_of(v2_neg, contracts_.exchange_v2), kAddress);

  const auto v1 = std::get<SignedOrderV1>(builder.build_order(limit_buy(), {"0.01", false}, 1));
  const auto v1_neg = std::get<SignedOrderV1>(builder.build_order(limit_buy(), {"0.01", true}, 1));
  EXPECT_EQ(v1_signer_of(v1, contracts_.exchange), kAddress);
  EXPECT_NE(v1_signer_of(v1, contracts_.neg_risk_exchange), kAddress);
  EXPECT_EQ(v1_signer_of(v1_neg, contracts_.neg_risk_exchange), kAddress);
}

TEST_F(OrderBuilderTest, SignatureTypesAndFunder) {
  // With type 1 the funder becomes the maker while the key's address stays the signer.
  const OrderBuilder proxy(signer(), 1, kFunder);
  const auto p = std::get<SignedOrderV2>(proxy.build_order(limit_buy(), {"0.01", false}));
  EXPECT_EQ(p.maker, kFunder);
  EXPECT_EQ(p.signer, kAddress);
  EXPECT_EQ(p.signatureType, SignatureTypeV2::ZIVA_PROXY);

  // With type 3 the funder takes both places, maker and signer.
  const OrderBuilder wallet(signer(), 3, kFunder);
  EXPECT_EQ(wallet._v2_order_signer(), kFunder);
  const auto w = std::get<SignedOrderV2>(wallet.build_market_order(
      MarketOrderArgsV2{.token_id = kToken, .amount = 5, .side = "BUY", .price = 0.57}, {"0.01", false}));
  EXPECT_EQ(w.maker, kFunder);
  EXPECT_EQ(w.signer, kFunder);
  EXPECT_EQ(w.signatureType, SignatureTypeV2::ZIVA_1271);
  // 636 characters are "0x" and 634 digits, or 317 bytes, against 132 characters for a plain
  // 65-byte signature.
  EXPECT_EQ(w.signature.size(), 636u);
  try {
    wallet.build_order(limit_buy(), {"0.01", false}, 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "signature type ZIVA_1271 is not supported for v1 orders");
  }

  // Type 2, unlike type 3, is accepted in a version 1 order.
  const OrderBuilder safe(signer(), 2, kFunder);
  const auto s = std::get<SignedOrderV1>(safe.build_order(limit_buy(), {"0.01", false}, 1));
  EXPECT_EQ(s.signatureType, SignatureTypeV1::ZIVA_GNOSIS_SAFE);
  EXPECT_EQ(s.maker, kFunder);
  EXPECT_EQ(s.signer, kAddress);

  // Construction with an unknown type number succeeds; the refusal comes when an order of either
  // version is built.
  const OrderBuilder unknown(signer(), 7);
  EXPECT_THROW(unknown.build_order(limit_buy(), {"0.01", false}), std::invalid_argument);
  EXPECT_THROW(unknown.build_order(limit_buy(), {"0.01", false}, 1), std::invalid_argument);
}

TEST_F(OrderBuilderTest, VersionOneFieldsAndFeeRate) {
  const OrderBuilder builder(signer());
  // These arguments have no fee rate, nonce or taker of their own, so the order must show the
  // defaults.
  const auto from_v2_args = std::get<SignedOrderV1>(builder.build_order(limit_buy(), {"0.01", false}, 1));
  EXPECT_EQ(from_v2_args.feeRateBps, "0");
  EXPECT_EQ(from_v2_args.nonce, "0");
  EXPECT_EQ(from_v2_args.taker, ZERO_ADDRESS);
  EXPECT_EQ(from_v2_args.expiration, "0");
  EXPECT_EQ(from_v2_args.signatureType, SignatureTypeV1::EOA);
  EXPECT_EQ(from_v2_args.maker, kAddress);

  const OrderArgsV1 args{.token_id = kToken,
                         .price = 0.56,
                         .size = 10,
                         .side = "BUY",
                         .expiration = 1767229200,
                         .fee_rate_bps = 100,
                         .nonce = 3,
                         .taker = kFunder};
  const auto own = std::get<SignedOrderV1>(builder.build_order(args, {"0.01", false}, 1));
  EXPECT_EQ(own.feeRateBps, "100");
  EXPECT_EQ(own.nonce, "3");
  EXPECT_EQ(own.taker, kFunder);
  EXPECT_EQ(own.expiration, "1767229200");
  // An explicit 0 must win over the 100 in the arguments; treating 0 as "not given" would break
  // this.
  EXPECT_EQ(std::get<SignedOrderV1>(builder.build_order(args, {"0.01", false}, 1, 0)).feeRateBps, "0");
  EXPECT_EQ(std::get<SignedOrderV1>(builder.build_order(args, {"0.01", false}, 1, 25)).feeRateBps, "25");

  // Version 2 from version-1 arguments: no metadata of their own, their builder code.
  OrderArgsV1 with_code = args;
  with_code.builder_code = "0x" + std::string(62, '0') + "2a";
  // No version is passed, so the default of 2 applies even to version 1 arguments.
  const auto v2 = std::get<SignedOrderV2>(builder.build_order(with_code, {"0.01", false}));
  EXPECT_EQ(v2.metadata, BYTES32_ZERO);
  EXPECT_EQ(v2.builder, with_code.builder_code);
  EXPECT_EQ(v2.expiration, "1767229200");
}

TEST_F(OrderBuilderTest, MarketOrdersLeaveTheExpirationAtZero) {
  const OrderBuilder builder(signer());
  // No fee rate is passed to the call, so the 7 in the arguments must be used.
  const auto v1 = std::get<SignedOrderV1>(builder.build_market_order(
      MarketOrderArgsV1{.token_id = kToken, .amount = 10, .side = "SELL", .price = 0.57, .fee_rate_bps = 7},
      {"0.01", false}, 1));
  EXPECT_EQ(v1.expiration, "0");
  EXPECT_EQ(v1.feeRateBps, "7");
  // In a market sell the amount is shares: 10 shares are given and 10 × 0.57 = 5.7 collateral is
  // received.
  EXPECT_EQ(v1.makerAmount, "10000000");
  EXPECT_EQ(v1.takerAmount, "5700000");
  EXPECT_EQ(v1_signer_of(v1, contracts_.exchange), kAddress);

  const auto v2 = std::get<SignedOrderV2>(builder.build_market_order(
      MarketOrderArgsV2{.token_id = kToken, .amount = 5, .side = "BUY", .price = 0.57}, {"0.01", false}));
  EXPECT_EQ(v2.expiration, "0");
  EXPECT_EQ(v2.makerAmount, "5000000");
  EXPECT_EQ(v2.takerAmount, "8771900");
  EXPECT_EQ(v2_signer_of(v2, contracts_.exchange_v2), kAddress);
}

TEST_F(OrderBuilderTest, FailuresInStepOrder) {
  const OrderBuilder builder(signer());
  EXPECT_THROW(builder.build_order(limit_buy(), {"0.05", false}), std::out_of_range);
  // Later cases combine two faults in one call, so the exception that arrives shows which check
  // runs first.
  OrderArgsV2 bad_side = limit_buy();
  bad_side.side = "buy";
  EXPECT_THROW(builder.build_order(bad_side, {"0.05", false}), std::out_of_range);  // tick size first
  try {
    // Everything but the version is valid here, so the refusal can only concern the version.
    builder.build_order(limit_buy(), {"0.01", false}, 3);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported order version 3");
  }
  try {
    builder.build_order(bad_side, {"0.01", false}, 3);  // the side is reported before the version
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "order_args.side must be 'BUY' or 'SELL'");
  }
  // The signer is valid but its chain has no contract set, and that must be reported before the
  // unsupported version.
  const OrderBuilder unknown_chain(signer(1));
  try {
    unknown_chain.build_order(limit_buy(), {"0.01", false}, 3);  // so is the chain
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid chain_id: 1");
  }
  EXPECT_THROW(
      builder.build_market_order(MarketOrderArgsV2{.token_id = kToken, .amount = 5, .side = "BUY"}, {"0.01", false}),
      std::domain_error);  // price 0: not taken from the book here
}

}  // namespace
}  // namespace quillmoor::clob_client::order_builder
