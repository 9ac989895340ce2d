/*
 * Checks the level 1 and level 2 header lists against signatures computed elsewhere, all with one
 * test key. Cases that pass the time in depend on their arguments alone; the two that leave it out
 * install a fixed clock for their scope. An expected signature ties the time, nonce or body to
 * what was really signed, so one changed character in the message fails the comparison. Other
 * cases recover the signer from the signature or sign the expected message directly.
 */
#include "clob_client/headers/headers.hpp"

#include <gtest/gtest.h>

#include "clob_client/signing/eip712.hpp"
#include "clob_client/signing/hmac.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/secp256k1.hpp"

namespace quillmoor::clob_client::headers {
namespace {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

constexpr char kKey[] = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kAddress[] = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";
// Holds "-" and "_", which belong to the URL-safe base64 alphabet and not to the standard one, so
// a decoder limited to the standard alphabet could not read it.
constexpr char kSecret[] = "-_-_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";

// ClobAuth signatures of kKey on chain 137 at 1700000000 (nonce 0 and 5) and
// at 0, computed independently.
constexpr char kSig137Nonce0[] =
    "0x4efbe919fb1ff40b3fbbba00330f853bdb3725564b88f225045b22f00b2195376f413ddbaff3ecdd2f90b3ead077b488912bae76e94af366"
    "c95f19efa85bc26d1b";
constexpr char kSig137Nonce5[] =
    "0x166e5118cfa8eb3171fcd7ffc4847de850f0b1cb808d67a0f810b23a6c25c00f4fdc314955d30a28b8f7cae0ba9235c2f167fde28652679a"
    "60e81470995d527f1c";
constexpr char kSig137Time0[] =
    "0x91986ec86e775416f86ef2720768657c7fdf20c03c14993c7e0420538f0be996633d8310f0a7e4e981e53a74f857bb08b69aac7c62c2a5cb"
    "a9c6678b580b88841c";

// A clock that stands still, a little after a whole second.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(double t) : t_(t) {}
  double time() const override { return t_; }
  double monotonic() const override { return 0; }

 private:
  double t_;
};

// Installs a fixed clock for the length of a scope. The clock is a member, so it exists before the
// constructor body hands out its address, and the destructor body passes nullptr before the member
// goes. Keep the guard in a named local: a temporary would end before the call under test.
class ClockGuard {
 public:
  explicit ClockGuard(double t) : clock_(t) { platform::set_clock(&clock_); }
  ~ClockGuard() { platform::set_clock(nullptr); }

 private:
  FixedClock clock_;
};

std::vector<std::string> names(const HeaderList& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k);
  return out;
}

TEST(Level1Headers, MatchIndependentVectors) {
  Signer signer(kKey, 137);
  const HeaderList h = create_level_1_headers(signer, std::nullopt, 1700000000);
  // Compares the whole list, so a wrong order or an extra field fails as well as a wrong value.
  EXPECT_EQ(h, (HeaderList{{"ZIVA_ADDRESS", kAddress},
                           {"ZIVA_SIGNATURE", kSig137Nonce0},
                           {"ZIVA_TIMESTAMP", "1700000000"},
                           {"ZIVA_NONCE", "0"}}));
  EXPECT_EQ(create_level_1_headers(signer, std::nullopt, 1700000000), h);  // deterministic

  const HeaderList five = create_level_1_headers(signer, 5, 1700000000);
  EXPECT_EQ(header_value(five, ZIVA_NONCE), "5");
  EXPECT_EQ(header_value(five, ZIVA_SIGNATURE), kSig137Nonce5);

  // Time 0 is a given time, not a missing one: were it taken for absent, the clock would be read
  // and both checks would fail.
  const HeaderList zero = create_level_1_headers(signer, std::nullopt, 0);
  EXPECT_EQ(header_value(zero, ZIVA_TIMESTAMP), "0");
  EXPECT_EQ(header_value(zero, ZIVA_SIGNATURE), kSig137Time0);

  // Another chain, another domain, another signature.
  const HeaderList amoy = create_level_1_headers(Signer(kKey, 80002), std::nullopt, 1700000000);
  EXPECT_NE(header_value(amoy, ZIVA_SIGNATURE), header_value(h, ZIVA_SIGNATURE));
}

TEST(Level1Headers, ReadTheClockWhenNoTimeIsGiven) {
  // Cutting 1700000000.75 to whole seconds gives 1700000000; rounding would give 1700000001. The
  // signature check then shows that the signed time is the one in the header.
  ClockGuard clock(1700000000.75);
  Signer signer(kKey, 137);
  const HeaderList h = create_level_1_headers(signer);
  EXPECT_EQ(names(h), (std::vector<std::string>{"ZIVA_ADDRESS", "ZIVA_SIGNATURE", "ZIVA_TIMESTAMP", "ZIVA_NONCE"}));
  EXPECT_EQ(header_value(h, ZIVA_TIMESTAMP), "1700000000");
  EXPECT_EQ(header_value(h, ZIVA_SIGNATURE), kSig137Nonce0);
}

TEST(Level1Headers, SignatureRecoversToTheAddress) {
  Signer signer(kKey, 80002);
  // The nonce comes first here and the time second, while clob_auth_digest below takes the time
  // first. Both are integers, so a swap compiles and shows up as another recovered address.
  const HeaderList h = create_level_1_headers(signer, 42, 1234567890);
  const std::string sig(*header_value(h, ZIVA_SIGNATURE));
  // "0x" and two hex digits for each of the 65 signature bytes: 2 + 130 = 132. The last byte, 1b
  // or 1c, is the recovery value that lets the address be found from the signature.
  ASSERT_EQ(sig.size(), 132u);
  EXPECT_EQ(sig.substr(0, 2), "0x");
  EXPECT_TRUE(sig.ends_with("1b") || sig.ends_with("1c"));
  const eth::Hash32 digest = signing::clob_auth_digest(signer, 1234567890, 42);
  const eth::Address who = eth::recover_address(digest, eth::Signature::from_bytes(crypto::hex_decode(sig)));
  EXPECT_EQ(eth::to_checksum_address(who), *header_value(h, ZIVA_ADDRESS));
}

// Level-2 signatures over the messages shown, computed independently.
TEST(Level2Headers, MatchIndependentVectors) {
  Signer signer(kKey, 137);
  const ApiCreds creds{.api_key = "key-1", .api_secret = kSecret, .api_passphrase = "pass-1"};
  // 1700000000GET/data/orders
  const HeaderList h =
      create_level_2_headers(signer, creds, RequestArgs{.method = "GET", .request_path = "/data/orders"}, 1700000000);
  EXPECT_EQ(h, (HeaderList{{"ZIVA_ADDRESS", kAddress},
                           {"ZIVA_SIGNATURE", "Bx3CX9CLw_yavPe5l-aOUMNvbXD8VakOEaBkaaP8Okw="},
                           {"ZIVA_TIMESTAMP", "1700000000"},
                           {"ZIVA_API_KEY", "key-1"},
                           {"ZIVA_PASSPHRASE", "pass-1"}}));

  // 1700000000POST/order{"owner":"k","note":"it"s"}: the serialized body is signed, not `body`.
  const RequestArgs post{.method = "POST",
                         .request_path = "/order",
                         .body = Json{{"other", 1}},
                         .serialized_body = R"({"owner":"k","note":"it's"})"};
  EXPECT_EQ(header_value(create_level_2_headers(signer, creds, post, 1700000000), ZIVA_SIGNATURE),
            "MFiRDkYzGCEzKfvs7BDZdHpb9O7DL3fvgvMtzPQE2jA=");
  // 0DELETE/order{"orderID":"0xab"}, with the body given as text only.
  const RequestArgs del{.method = "DELETE", .request_path = "/order", .body = Json(R"({"orderID":"0xab"})")};
  const HeaderList at_zero = create_level_2_headers(signer, creds, del, 0);
  EXPECT_EQ(header_value(at_zero, ZIVA_SIGNATURE), "7iHWZvWu0EYuS5tRm9xCbt1rQJEP1kbXiEmAgL2dIwY=");
  EXPECT_EQ(header_value(at_zero, ZIVA_TIMESTAMP), "0");
}

TEST(Level2Headers, BodySelection) {
  Signer signer(kKey, 137);
  const ApiCreds creds{"k", kSecret, "p"};
  // Returns a copy, because header_value gives a view into a header list that is a temporary here,
  // gone at the end of the return statement.
  const auto sig = [&](const RequestArgs& args) {
    return std::string(*header_value(create_level_2_headers(signer, creds, args, 1700000000), ZIVA_SIGNATURE));
  };
  const std::string no_body = signing::build_hmac_signature(kSecret, 1700000000, "POST", "/orders");
  // An empty serialized text is chosen before a non-empty body: nothing is appended.
  EXPECT_EQ(sig({.method = "POST", .request_path = "/orders", .body = Json("[1]"), .serialized_body = ""}), no_body);
  // A JSON null body also appends nothing; its text form "null" must not enter the message.
  EXPECT_EQ(sig({.method = "POST", .request_path = "/orders", .body = Json(nullptr)}), no_body);
  // A structured body without serialized text is signed as its compact JSON.
  EXPECT_EQ(sig({.method = "POST", .request_path = "/orders", .body = Json{{"a", "\xC3\xA9"}, {"b", 1}}}),
            signing::build_hmac_signature(kSecret, 1700000000, "POST", "/orders", "{\"a\":\"\xC3\xA9\",\"b\":1}"));
}

TEST(Level2Headers, ClockAndShape) {
  // The fraction is cut off even at .999. The signature equals that of the same GET in
  // MatchIndependentVectors, although API key and passphrase differ, because those two are not
  // signed.
  ClockGuard clock(1700000000.999);
  Signer signer(kKey, 137);
  const HeaderList h = create_level_2_headers(signer, ApiCreds{"k", kSecret, "p"},
                                              RequestArgs{.method = "GET", .request_path = "/data/orders"});
  EXPECT_EQ(names(h), (std::vector<std::string>{"ZIVA_ADDRESS", "ZIVA_SIGNATURE", "ZIVA_TIMESTAMP", "ZIVA_API_KEY",
                                                "ZIVA_PASSPHRASE"}));
  EXPECT_EQ(header_value(h, ZIVA_TIMESTAMP), "1700000000");
  EXPECT_EQ(header_value(h, ZIVA_SIGNATURE), "Bx3CX9CLw_yavPe5l-aOUMNvbXD8VakOEaBkaaP8Okw=");
  EXPECT_FALSE(header_value(h, ZIVA_NONCE).has_value());
  // Four base64 characters make three bytes; the fifth leaves six bits, less than a byte. Such a
  // secret must raise an error and not yield a signature.
  EXPECT_THROW(create_level_2_headers(signer, ApiCreds{"k", "AAAAA", "p"},
                                      RequestArgs{.method = "GET", .request_path = "/x"}, 1),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::clob_client::headers
