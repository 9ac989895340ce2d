// Both exchange order builders against vectors computed independently (a
// separate EIP-712 implementation signing with the same key), and their
// defaults and checks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "clob_client/constants.hpp"
#include "clob_client/order_utils/order_utils.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/testing/manual_clock.hpp"

namespace quillmoor::clob_client::order_utils {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;
using platform::value::Json;

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The checksummed address of kKey. The tests compare addresses as text, so the letter case
// matters.
constexpr char kAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";
constexpr char kExchangeV1[] = "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E";
constexpr char kExchangeV2[] = "0xE111180000d2663C0091e4f400237545B87B996B";
constexpr char kNegRiskExchangeV2[] = "0xe2222d279d744050d28e00520010520000310F59";
constexpr char kWallet[] = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
// Written in lower case, which lets the version 1 vector show that a maker is passed on without
// being rewritten in checksum form.
constexpr char kOtherMaker[] = "0x9b8e1fd3a0d2c2ca5e6f3e5c0a7d1c8b2f4e6a13";
constexpr char kToken[] = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
// 62 zeros and "2a" make 64 hex digits, the full 32-byte form of the short "0x2a" that v2_data
// uses.
const std::string kBuilderCode = "0x" + std::string(62, '0') + "2a";

std::shared_ptr<const Signer> signer() { return std::make_shared<const Signer>(kKey, 137); }

// A salt source that returns a fixed text and counts its calls.
struct FixedSalt {
  std::string value;
  // Shared between copies of the source, so a test can read the count from its own object even
  // when the builder calls a copy. The pointer also lets the const call operator change the count.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::string operator()() const {
    ++*calls;
    return value;
  }
};

// Recovers the signing address from a digest and a signature and returns it in checksum form,
// ready to compare with kAddress. The signature may come with or without "0x"; the wallet test
// passes a bare slice.
std::string recover(const std::string& digest_hex, const std::string& signature_hex) {
  const auto digest = crypto::hex_decode_fixed<32>(digest_hex);
  return eth::to_checksum_address(
      eth::recover_address(digest, eth::Signature::from_bytes(crypto::hex_decode(signature_hex))));
}

class FixedClock final : public platform::Clock {
 public:
  // A quarter of a second is exact in binary, so the reading in milliseconds is exactly
  // 1767225600250, with no rounding to allow for.
  double time() const override { return 1767225600.25; }
  double monotonic() const override { return 0; }
};

// ---- Version 1 -------------------------------------------------------------------------

OrderDataV1 v1_data() {
  // The maker is not the key's address, so this data passes the signer check only through its
  // explicit signer. The empty taker and the absent expiration leave two defaults for the builder
  // to fill.
  return OrderDataV1{.maker = kOtherMaker,
                     .taker = "",
                     .tokenId = kToken,
                     .makerAmount = "5600000",
                     .takerAmount = "10000000",
                     .side = Side::BUY,
                     .feeRateBps = "100",
                     .nonce = "7",
                     .signer = kAddress,
                     .expiration = std::nullopt,
                     .signatureType = SignatureTypeV1::ZIVA_PROXY};
}

// Ties three things together: the signature equals the fixed vector, the hash of the rebuilt
// document equals its own vector, and recovering from both yields the key's address.
TEST(ExchangeOrderBuilderV1, SignsTheIndependentVector) {
  const FixedSalt salt{"479249096354"};
  const ExchangeOrderBuilderV1 builder(kExchangeV1, 137, signer(), salt);
  const SignedOrderV1 order = builder.build_signed_order(v1_data());
  EXPECT_EQ(order.salt, "479249096354");
  EXPECT_EQ(order.maker, kOtherMaker);  // unchanged, letter case included
  EXPECT_EQ(order.signer, kAddress);
  EXPECT_EQ(order.taker, ZERO_ADDRESS);
  EXPECT_EQ(order.expiration, "0");
  EXPECT_EQ(order.nonce, "7");
  EXPECT_EQ(order.feeRateBps, "100");
  EXPECT_EQ(order.signatureType, SignatureTypeV1::ZIVA_PROXY);
  // Computed independently.
  EXPECT_EQ(order.signature,
            "0xe0b153829a456585fdd143803e4c6b451c34d58fa5bef5e291e92f1bdf338f802734170bf6e28b46eab47b94ea27238f11990e7a"
            "8313095ef5bd46ea42a1cd291b");
  // The document is rebuilt from the signed order, so the hash covers the fields as they were
  // returned to the caller.
  const Json doc = builder.build_order_typed_data(order);
  const std::string hash = builder.build_order_hash(doc);
  EXPECT_EQ(hash, "0xda2ae497d9379ba2a676a32c3934ed392c5adc53f320932cd10f735a3c0fa737");
  EXPECT_EQ(recover(hash, order.signature), kAddress);
  // Building the document and its hash draws no further salt; only building an order does.
  EXPECT_EQ(*salt.calls, 1);

  // The same data and salt sign the same order again (deterministic signing).
  EXPECT_EQ(builder.build_signed_order(v1_data()), order);
  EXPECT_EQ(*salt.calls, 2);
}

TEST(ExchangeOrderBuilderV1, TypedDataDocument) {
  // The signer is made for chain 137 while the builder gets 80002, so the domain check below shows
  // that the chain id comes from the builder's argument.
  const ExchangeOrderBuilderV1 builder(kExchangeV1, 80002, signer(), FixedSalt{"007"});
  const Json doc = builder.build_order_typed_data(builder.build_order(v1_data()));
  EXPECT_EQ(doc.at("primaryType"), "Order");
  EXPECT_EQ(doc.at("types").at("Order"), model::CTF_EXCHANGE_V1_ORDER_STRUCT);
  // The type text is rebuilt from the document's own type list. Its field order is part of the
  // type hash, so swapping two fields would change every signature.
  EXPECT_EQ(eth::encode_type(eth::eip712_types_from_json(doc.at("types")), "Order"),
            "Order(uint256 salt,address maker,address signer,address taker,uint256 tokenId,uint256 makerAmount,"
            "uint256 takerAmount,uint256 expiration,uint256 nonce,uint256 feeRateBps,uint8 side,uint8 signatureType)");
  EXPECT_EQ(doc.at("domain"), (Json{{"name", "Razezozide CTF Exchange"},
                                    {"version", "1"},
                                    {"chainId", 80002},
                                    {"verifyingContract", kExchangeV1}}));
  const Json& m = doc.at("message");
  EXPECT_EQ(m.at("salt"), 7);          // leading zeros vanish
  EXPECT_EQ(m.at("tokenId"), kToken);  // beyond 64 bits: decimal text
  EXPECT_EQ(m.at("makerAmount"), 5600000);
  EXPECT_EQ(m.at("expiration"), 0);
  EXPECT_EQ(m.at("side"), 0);
  EXPECT_EQ(m.at("signatureType"), 1);
  EXPECT_EQ(m.at("maker"), kOtherMaker);
  std::vector<std::string> keys;
  // The message keeps the order of the type's fields, not alphabetical order. A Json type that
  // sorted its keys would fail here.
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"salt", "maker", "signer", "taker", "tokenId", "makerAmount", "takerAmount",
                                            "expiration", "nonce", "feeRateBps", "side", "signatureType"}));
}

// Covers the optional fields of version 1, both absent and empty, and then the refusals, including
// when the salt is drawn relative to the signer check.
TEST(ExchangeOrderBuilderV1, SignerCheckAndDefaults) {
  const FixedSalt salt{"1"};
  const ExchangeOrderBuilderV1 builder(kExchangeV1, 137, signer(), salt);

  OrderDataV1 own = v1_data();
  // With no signer given the maker is checked against the key, so the maker has to be the key's
  // own address for this order to be accepted.
  own.maker = kAddress;
  own.signer.reset();
  own.signatureType.reset();
  own.feeRateBps = "";
  own.nonce = "";
  own.expiration = "";
  const OrderV1 order = builder.build_order(own);
  EXPECT_EQ(order.signer, kAddress);  // the maker stands in
  EXPECT_EQ(order.signatureType, SignatureTypeV1::EOA);
  EXPECT_EQ(order.feeRateBps, "0");
  EXPECT_EQ(order.nonce, "0");
  EXPECT_EQ(order.expiration, "0");

  OrderDataV1 lower = v1_data();
  lower.signer = std::string(kAddress);
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values. The result is the same address in another letter case, which is still refused: the
  // match is on the exact text.
  for (char& c : *lower.signer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The accepted order above has already drawn a salt, so the count is compared with this reading
  // and not with zero.
  const int before = *salt.calls;
  try {
    builder.build_order(lower);
    // Reached only if build_order did not throw. It records a failure, since the catch block alone
    // would let a missing exception pass unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "signer does not match");
  }
  OrderDataV1 no_signer = v1_data();  // falls back to a maker that is not the key's
  no_signer.signer = "";
  EXPECT_THROW(builder.build_order(no_signer), std::invalid_argument);
  EXPECT_EQ(*salt.calls, before);  // no salt drawn for a refused order

  OrderDataV1 bad_number = v1_data();
  // Amounts must be whole numbers in text form. Unlike the nonce, fee and expiration, an empty
  // amount does not become "0" but is refused.
  bad_number.makerAmount = "5.6";
  EXPECT_THROW(builder.build_signed_order(bad_number), std::invalid_argument);
  bad_number.makerAmount = "";
  EXPECT_THROW(builder.build_signed_order(bad_number), std::invalid_argument);
}

TEST(ExchangeOrderBuilderV1, DefaultSaltsDiffer) {
  // No salt source is passed, so the builder falls back to its own. Identical data must then give
  // different salts and, through the signed message, different signatures.
  const ExchangeOrderBuilderV1 builder(kExchangeV1, 137, signer());
  const SignedOrderV1 a = builder.build_signed_order(v1_data());
  const SignedOrderV1 b = builder.build_signed_order(v1_data());
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.signature, b.signature);
  // "0x" and two digits for each of the 65 signature bytes: 2 + 130 = 132. The last byte is the
  // recovery value, 27 or 28, hence the endings 1b and 1c.
  EXPECT_EQ(a.signature.size(), 132u);
  EXPECT_TRUE(a.signature.ends_with("1b") || a.signature.ends_with("1c"));
}

// ---- Version 2 -------------------------------------------------------------------------

OrderDataV2 v2_data() {
  // The maker is the key's address, so the absent signer falls back to a value that passes the
  // check. The timestamp is in milliseconds and fixed, which keeps the signature reproducible.
  return OrderDataV2{.maker = kAddress,
                     .tokenId = kToken,
                     .makerAmount = "10000000",
                     .takerAmount = "5700000",
                     .side = Side::SELL,
                     .signer = std::nullopt,
                     .signatureType = std::nullopt,
                     .timestamp = "1767225600000",
                     .metadata = "",
                     .builder = "0x2a"};
}

TEST(ExchangeOrderBuilderV2, SignsTheIndependentVector) {
  const FixedSalt salt{"1234567890123"};
  const ExchangeOrderBuilderV2 builder(kExchangeV2, 137, signer(), salt);
  // Computed independently.
  EXPECT_EQ(crypto::hex_encode(builder.app_domain_separator(), true),
            "0xc449b5e83ca24b349e1fb19ba7eb5ba1a99c28b5fd010bb6d42dbc791f5026a2");
  const SignedOrderV2 order = builder.build_signed_order(v2_data());
  EXPECT_EQ(order.signer, kAddress);
  EXPECT_EQ(order.signatureType, SignatureTypeV2::EOA);
  EXPECT_EQ(order.metadata, BYTES32_ZERO);
  EXPECT_EQ(order.builder, "0x2a");  // kept as given; signed as its 32 bytes
  EXPECT_EQ(order.expiration, "0");
  EXPECT_EQ(
      order.signature,
      "0xd06208c1c6a1c3a0a9eb28381501b9f5d0b943c78e93f253b0bb594a4e893d8309041c66e8168f19aad2015084d8bbe8ab4bb1b6f"
      "1f064fdcfc3bde6dd4347341c");
  const Json doc = builder.build_order_typed_data(order);
  const std::string hash = builder.build_order_hash(doc);
  EXPECT_EQ(hash, "0xfbfac439a73ceea1009437ecde7d73003018b0e49f334f5e0a399139208c7b4e");
  EXPECT_EQ(recover(hash, order.signature), kAddress);
  // Checking the struct hash apart from the digest helps to locate a mismatch: if this one holds
  // and the digest fails, the cause lies in the domain or in how the two are joined.
  EXPECT_EQ(crypto::hex_encode(
                eth::hash_struct(eth::eip712_types_from_json(doc.at("types")), "Order", doc.at("message")), true),
            "0x8ea90ce05ad1c9dbe097645162d8ed7737dccc294d88962c109a5954f9368acc");

  // The expiration travels unsigned; the full-length builder text signs the same.
  OrderDataV2 other = v2_data();
  other.expiration = "1767229200";
  other.builder = kBuilderCode;
  // Salt and timestamp are the same as before, so equal signatures show that neither the
  // expiration nor the shorter builder text affects what is signed.
  const SignedOrderV2 expiring = builder.build_signed_order(other);
  EXPECT_EQ(expiring.expiration, "1767229200");
  EXPECT_EQ(expiring.signature, order.signature);
}

TEST(ExchangeOrderBuilderV2, TypedDataDocumentAndDefaults) {
  FixedClock clock;
  // The timestamp default is read from the clock inside build_order, so the override must be in
  // place before that call. It points to a local object and is withdrawn before the object goes
  // out of scope.
  platform::set_clock(&clock);
  const ExchangeOrderBuilderV2 builder(kNegRiskExchangeV2, 137, signer(), FixedSalt{"42"});
  OrderDataV2 data = v2_data();
  data.timestamp.reset();
  data.metadata.reset();
  data.builder = "";
  const OrderV2 order = builder.build_order(data);
  platform::set_clock(nullptr);
  EXPECT_EQ(order.timestamp, "1767225600250");
  EXPECT_EQ(order.metadata, BYTES32_ZERO);
  EXPECT_EQ(order.builder, BYTES32_ZERO);

  const Json doc = builder.build_order_typed_data(order);
  EXPECT_EQ(crypto::hex_encode(builder.app_domain_separator(), true),
            "0x802544977632d6fc4aae37f6f578251c159521a1c66761131e424a225cc9796d");  // computed independently
  EXPECT_EQ(doc.at("domain"), (Json{{"name", "Razezozide CTF Exchange"},
                                    {"version", "2"},
                                    {"chainId", 137},
                                    {"verifyingContract", kNegRiskExchangeV2}}));
  EXPECT_EQ(eth::encode_type(eth::eip712_types_from_json(doc.at("types")), "Order"), ORDER_TYPE_STRING);
  const Json& m = doc.at("message");
  // One member for each field of the version 2 type. An extra member such as the expiration would
  // not belong to the signed struct.
  EXPECT_EQ(m.size(), 11u);
  EXPECT_FALSE(m.contains("expiration"));
  EXPECT_EQ(m.at("timestamp"), 1767225600250);
  EXPECT_EQ(m.at("side"), 1);
  // The 32-byte fields stand in the document as raw bytes, not as "0x" text, although the order
  // itself keeps them as text.
  EXPECT_EQ(m.at("metadata"), Json::binary(std::vector<std::uint8_t>(32, 0)));
  // The digest's domain separator is the one computed at construction.
  const auto types = eth::eip712_types_from_json(doc.at("types"));
  // Hashes the domain taken from the document and compares it with the builder's stored value; if
  // the two drifted apart, the signed digest would no longer match the published document.
  EXPECT_EQ(eth::hash_struct(types, "EIP712Domain", doc.at("domain")), builder.app_domain_separator());

  // A given timestamp stays, "0" included.
  data.timestamp = "0";
  // Only an absent timestamp is replaced by the clock; the text "0" counts as given.
  EXPECT_EQ(builder.build_order(data).timestamp, "0");
}

// For ordinary signature types the signer, or the maker in its place, must be the key's address.
// For ZIVA_1271 that check does not apply.
TEST(ExchangeOrderBuilderV2, SignerCheckDependsOnTheSignatureType) {
  const FixedSalt salt{"1"};
  const ExchangeOrderBuilderV2 builder(kExchangeV2, 137, signer(), salt);
  OrderDataV2 proxy = v2_data();
  proxy.maker = kWallet;
  // The maker may be any wallet here, because an explicit signer that matches the key is enough.
  proxy.signer = kAddress;
  proxy.signatureType = SignatureTypeV2::ZIVA_GNOSIS_SAFE;
  EXPECT_EQ(builder.build_order(proxy).maker, kWallet);

  OrderDataV2 foreign = v2_data();
  foreign.maker = kWallet;  // no signer: the maker must be the key's
  try {
    builder.build_order(foreign);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "signer does not match");
  }
  OrderDataV2 lower = v2_data();
  lower.signer = "0xfcad0b19bb29d4674531d6f115237e16afce377c";
  EXPECT_THROW(builder.build_order(lower), std::invalid_argument);
  // Only the first order drew a salt; both refusals came before the draw.
  EXPECT_EQ(*salt.calls, 1);

  // The same data that was refused above is now accepted, and the signer still falls back to the
  // maker, here the wallet.
  foreign.signatureType = SignatureTypeV2::ZIVA_1271;  // a wallet contract signs for itself
  EXPECT_EQ(builder.build_order(foreign).signer, kWallet);
}

TEST(ExchangeOrderBuilderV2, RefusesBadInput) {
  // A malformed exchange address and a negative chain id are refused by the constructor, before
  // there is any order to build.
  EXPECT_THROW(ExchangeOrderBuilderV2("0x1234", 137, signer()), std::invalid_argument);
  EXPECT_THROW(ExchangeOrderBuilderV2(kExchangeV2, -1, signer()), std::invalid_argument);
  const ExchangeOrderBuilderV2 builder(kExchangeV2, 137, signer(), FixedSalt{"1"});
  OrderDataV2 data = v2_data();
  data.metadata = "0xzz";
  EXPECT_THROW(builder.build_signed_order(data), std::invalid_argument);
  // The hex converter alone returns 33 bytes for such a text, as the HexToBytes32 test shows, so a
  // length check on top of it is needed for a bytes32 field.
  data.metadata = "0x" + std::string(66, '1');  // 33 bytes
  EXPECT_THROW(builder.build_signed_order(data), std::invalid_argument);
  // Starts again from valid data; otherwise the bad metadata could cause the exception and hide
  // whether the negative token id is refused.
  data = v2_data();
  data.tokenId = "-1";
  EXPECT_THROW(builder.build_signed_order(data), std::invalid_argument);
}

TEST(HexToBytes32, PadsOnTheLeftAndRemovesEveryPrefix) {
  // An odd number of digits is completed with zeros on the left, so "0x1" becomes 31 zero bytes
  // followed by 01.
  const auto one = _hex_to_bytes32("0x1");
  ASSERT_EQ(one.size(), 32u);
  EXPECT_EQ(one[31], 0x01);
  EXPECT_EQ(std::count(one.begin(), one.end() - 1, 0), 31);
  // Every "0x" is taken out, the one at the end included, and letter case makes no difference:
  // both texts reduce to the single byte ab.
  EXPECT_EQ(_hex_to_bytes32("0xAB0x"), _hex_to_bytes32("ab"));
  EXPECT_EQ(_hex_to_bytes32(BYTES32_ZERO), eth::Bytes(32, 0));
  EXPECT_EQ(_hex_to_bytes32("0x" + std::string(66, 'f')).size(), 33u);  // not cut
  // 65 digits are already past the padded width of 64, so no zero is added and the odd count
  // cannot form whole bytes.
  EXPECT_THROW(_hex_to_bytes32("0x" + std::string(65, 'f')), std::invalid_argument);
  EXPECT_THROW(_hex_to_bytes32("0xg1"), std::invalid_argument);
  // Binary values come back as they are, three bytes staying three, while text takes the padded
  // hex route. Other Json kinds, such as a number, are refused.
  EXPECT_EQ(_bytes32(Json::binary({1, 2, 3})), (eth::Bytes{1, 2, 3}));
  EXPECT_EQ(_bytes32(Json("0x0102")), _hex_to_bytes32("0102"));
  EXPECT_THROW(_bytes32(Json(5)), std::invalid_argument);
}

// ---- The wallet-contract signature ---------------------------------------------------

OrderDataV2 wallet_data() {
  // Maker and signer are both the wallet, so neither is the key's address; the ZIVA_1271 type is
  // what makes the builder accept it. Timestamp, metadata and builder code stay those of v2_data.
  OrderDataV2 data = v2_data();
  data.maker = kWallet;
  data.signer = kWallet;
  data.signatureType = SignatureTypeV2::ZIVA_1271;
  data.side = Side::BUY;
  data.makerAmount = "5000000";
  data.takerAmount = "8771900";
  return data;
}

TEST(WalletContractSignature, ConstantsMatchTheContractsTypes) {
  // 186 is 0x00ba, the two-byte length that ends each wallet signature. The nested type has 111
  // characters of its own followed by this text, 111 + 186 = 297. Changing a field name or type
  // changes these numbers and the hashes below.
  EXPECT_EQ(std::string(ORDER_TYPE_STRING).size(), 186u);
  EXPECT_EQ(SOLADY_TYPE_STRING.size(), 297u);
  // The nested type as an independent EIP-712 encoder writes TypedDataSign
  // with its Order contents.
  EXPECT_EQ(SOLADY_TYPE_STRING,
            "TypedDataSign(Order contents,string name,string version,uint256 chainId,address verifyingContract,"
            "bytes32 salt)Order(uint256 salt,address maker,address signer,uint256 tokenId,uint256 makerAmount,"
            "uint256 takerAmount,uint8 side,uint8 signatureType,uint256 timestamp,bytes32 metadata,bytes32 builder)");
  EXPECT_EQ(ORDER_TYPE_HASH, eth::keccak256(std::string_view(ORDER_TYPE_STRING)));
  EXPECT_EQ(DEPOSIT_WALLET_DOMAIN_SALT, eth::Bytes32{});
  EXPECT_EQ(DOMAIN_TYPE_HASH, eth::keccak256(std::string_view(DOMAIN_TYPE_STRING)));
}

TEST(WalletContractSignature, LayoutAndIndependentVectors) {
  struct Case {
    const char* exchange;
    const char* digest;
    const char* inner;
    const char* domain;
  };
  // Computed independently: the TypedDataSign struct of the order under the
  // exchange's domain, and the key's signature of its digest.
  const Case cases[] = {
      {kExchangeV2, "0x41011a7d34e765fc981e9c74ac4205b776a928382fc16aa50dab934a9b5e3b72",
       "c97805c2c53a85150e492dd20a3242746b79c6570a2daaf7b84d33c9ec6c6f01518c17a744db4a518ae898984f11d90d84de4b6972103d7"
       "dda9b3e23c29533871c",
       "c449b5e83ca24b349e1fb19ba7eb5ba1a99c28b5fd010bb6d42dbc791f5026a2"},
      {kNegRiskExchangeV2, "0xbaec670a489c5411aaa5f402278f459a98f424358c91d9af7f12a166bf2a24a7",
       "6ad133cb086650ea8932441c43c0f47ecf95011c988ee550996ab57fee3de3b361fbb1cb4f99e5d1244d7fe99d8a4ceff2c61a8eca84a8c"
       "7fb19ea7c9ffe76b41c",
       "802544977632d6fc4aae37f6f578251c159521a1c66761131e424a225cc9796d"},
  };
  // Shared by both cases because a struct hash does not include the domain; only the inner
  // signature and the domain separator differ between exchanges.
  const std::string contents = "73e53642d757868b117fac6db5f16a888de69cccff92072372b628870c064b91";
  // The type text itself as hex, without a prefix: 186 characters become 372 digits.
  const std::string type_hex = crypto::hex_encode(crypto::bytes_of(ORDER_TYPE_STRING));
  for (const Case& c : cases) {
    const ExchangeOrderBuilderV2 builder(c.exchange, 137, signer(), FixedSalt{"1234567890123"});
    const SignedOrderV2 order = builder.build_signed_order(wallet_data());
    const std::string& sig = order.signature;
    // 2 for "0x", 130 for the inner signature, 64 for the domain separator, 64 for the struct
    // hash, 372 for the type text and 4 for its length add up to 636. The assertion stops the test
    // before the slices below read a text of the wrong size.
    ASSERT_EQ(sig.size(), 636u);
    EXPECT_EQ(sig, std::string("0x") + c.inner + c.domain + contents + type_hex + "00ba");
    EXPECT_TRUE(sig.ends_with("00ba"));
    // Characters 3 to 132 recover the key (the wallet's owner), not the order's signer.
    EXPECT_EQ(recover(c.digest, sig.substr(2, 130)), kAddress);
    // Characters 133 to 196: the domain separator of the exchange's own order hash.
    EXPECT_EQ(sig.substr(132, 64), crypto::hex_encode(builder.app_domain_separator()));
    // Characters 197 to 260: the order's plain struct hash.
    const Json doc = builder.build_order_typed_data(order);
    EXPECT_EQ(sig.substr(196, 64), crypto::hex_encode(eth::hash_struct(eth::eip712_types_from_json(doc.at("types")),
                                                                       "Order", doc.at("message"))));
  }
}

TEST(WalletContractSignature, ReadsTheMessageOnly) {
  const ExchangeOrderBuilderV2 builder(kExchangeV2, 137, signer(), FixedSalt{"1234567890123"});
  const Json doc = builder.build_order_typed_data(builder.build_order(wallet_data()));
  // The general signing call is the reference, so the comparisons below also show that it takes
  // the wallet route for this signature type.
  const std::string expected = builder.build_order_signature(doc);

  Json text_metadata = doc;  // 32 bytes as "0x" text rather than bytes
  text_metadata["message"]["metadata"] = BYTES32_ZERO;
  text_metadata["domain"] = Json::object();  // not read
  EXPECT_EQ(builder._build_ziva_1271_order_signature(text_metadata), expected);

  Json numbers_as_text = doc;
  // A number and its decimal text encode to the same uint256, so the signature must not change.
  numbers_as_text["message"]["salt"] = "1234567890123";
  EXPECT_EQ(builder._build_ziva_1271_order_signature(numbers_as_text), expected);

  Json bad = doc;
  bad["message"]["signer"] = "0x3c44CdDdB6a900fa2b585dd299e03d12FA4293BC";  // wrong checksum
  EXPECT_THROW(builder._build_ziva_1271_order_signature(bad), std::invalid_argument);
  bad = doc;
  // The side is a uint8 in the order type, so 256 is the first value that does not fit.
  bad["message"]["side"] = 256;
  EXPECT_THROW(builder._build_ziva_1271_order_signature(bad), std::invalid_argument);
}

// ---- The order salt --------------------------------------------------------------------

TEST(PackageSurface, SideAndSignatureTypeAtTheTopOfTheClient) {
  // Checked while compiling: the names at the top of the client must be the very same types as the
  // model's, not look-alike copies.
  static_assert(std::is_same_v<clob_client::Side, model::Side>);
  static_assert(std::is_same_v<clob_client::SignatureTypeV2, model::SignatureTypeV2>);
  EXPECT_EQ(to_int(clob_client::SignatureTypeV2::ZIVA_1271), 3);
}

TEST(GenerateOrderSalt, DigitsBelowTheMillisecondClock) {
  for (int i = 0; i < 100; ++i) {
    const std::string salt = generate_order_salt();
    // Read after the salt is drawn. As long as the clock does not step back, a salt below the
    // reading at its draw is also below this later one.
    const std::int64_t after = current_millis();
    ASSERT_FALSE(salt.empty());
    ASSERT_TRUE(std::all_of(salt.begin(), salt.end(), [](char c) { return c >= '0' && c <= '9'; })) << salt;
    // No leading zeros, so the text is the canonical form of its number; the typed data turns
    // "007" into 7, and the two forms would no longer match as text.
    EXPECT_TRUE(salt == "0" || salt[0] != '0');
    EXPECT_LT(std::stoll(salt), after);
  }
  EXPECT_NE(generate_order_salt(), generate_order_salt());
}

// A salt drawn from a generator whose state lives in the process could be
// predicted by anyone holding a copy of that state: after a fork, parent and
// child draw different salts at the same clock reading.
TEST(GenerateOrderSalt, NotPredictableFromACopyOfTheProcess) {
  // The manual clock gives parent and child the same reading, so a difference between their salts
  // cannot come from the time.
  platform::testing::ManualClock clock;
  platform::testing::ClockOverride use(clock);
  generate_order_salt();  // whatever is seeded lazily is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Stays 1 unless the whole salt is written, so an exception or a short write reaches the
    // parent as a failed exit status.
    int status = 1;
    try {
      const std::string salt = generate_order_salt();
      status = write(fds[1], salt.data(), salt.size()) == static_cast<ssize_t>(salt.size()) ? 0 : 1;
    } catch (...) {
    }
    // Leaves without running exit handlers or flushing buffers inherited from the parent, and
    // keeps the child from going on to run the remaining tests.
    _exit(status);
  }
  // The parent has to close its copy of the write end, or the read loop below would never see the
  // end of the data and would block.
  close(fds[1]);
  const std::string mine = generate_order_salt();
  std::string theirs;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Without these checks a child that failed and sent nothing would leave an empty text, which
  // differs from any salt and would make the final comparison pass for the wrong reason.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(theirs.empty());
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace quillmoor::clob_client::order_utils
