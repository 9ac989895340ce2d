/*
 * Checks the headers made from local credentials against fixed signatures. A fixture puts a fixed
 * clock in place of the platform's, so timestamps and therefore signatures are reproducible. The
 * remaining test needs no clock and covers the header list and the names of the builder types.
 */
#include "builder_signing/signer.hpp"

#include <gtest/gtest.h>

#include "builder_signing/signing/hmac.hpp"
#include "builder_signing/test_util.hpp"
#include "platform/clock.hpp"

namespace quillmoor::builder_signing {
namespace {

using signing_testing::SECRET;

class FixedClock final : public platform::Clock {
 public:
  // The fraction .75 tells truncation from rounding: the header must say 1700000000, where
  // rounding would give 1700000001.
  double wall = 1700000000.75;
  double time() const override { return wall; }
  double monotonic() const override { return 0; }
};

class BuilderSignerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock(&clock_); }
  // Takes the pointer back before clock_ is destroyed with the fixture.
  void TearDown() override { platform::set_clock(nullptr); }
  FixedClock clock_;
};

TEST_F(BuilderSignerTest, HeadersCarryTheTruncatedClockAndTheSignature) {
  const BuilderSigner signer({" key ", SECRET, " pass "});
  const BuilderHeaderPayload p = signer.create_builder_header_payload("POST", "/submit", R"({"a": "b"})");
  EXPECT_EQ(p.ZIVA_BUILDER_API_KEY, " key ");  // used untrimmed
  EXPECT_EQ(p.ZIVA_BUILDER_TIMESTAMP, "1700000000");
  EXPECT_EQ(p.ZIVA_BUILDER_PASSPHRASE, " pass ");
  EXPECT_EQ(p.ZIVA_BUILDER_SIGNATURE, "_9MCCbf2raAfYA8Q1TIZDECPuknh2Z55hw2iRLGwR0Y=");  // computed independently
  // Same second, same request: the same headers.
  clock_.wall = 1700000000.10;
  EXPECT_EQ(signer.create_builder_header_payload("POST", "/submit", R"({"a": "b"})"), p);
}

TEST_F(BuilderSignerTest, AGivenTimestampZeroIsUsed) {
  const BuilderSigner signer({"k", SECRET, "p"});
  // A zero mistaken for "not given" would yield the fixed clock's 1700000000 here.
  const BuilderHeaderPayload p = signer.create_builder_header_payload("POST", "/submit", std::nullopt, 0);
  EXPECT_EQ(p.ZIVA_BUILDER_TIMESTAMP, "0");
  EXPECT_EQ(p.ZIVA_BUILDER_SIGNATURE, "QRv2cLA5Br1qsDao8-PyqOqDItdWv-EJUF16gbyeVys=");
}

TEST_F(BuilderSignerTest, MalformedSecretFails) {
  // Three characters without padding are no full base64 group. The constructor accepts them; the
  // error comes when signing decodes the secret.
  const BuilderSigner signer({"k", "abc", "p"});
  EXPECT_THROW(signer.create_builder_header_payload("POST", "/submit"), std::invalid_argument);
}

TEST(BuilderHeaderPayloadTest, ToDictListsTheFourHeadersInOrder) {
  const BuilderHeaderPayload p{"k", "1", "p", "s"};
  EXPECT_EQ(p.to_dict(), (HeaderMap{{"ZIVA_BUILDER_API_KEY", "k"},
                                    {"ZIVA_BUILDER_TIMESTAMP", "1"},
                                    {"ZIVA_BUILDER_PASSPHRASE", "p"},
                                    {"ZIVA_BUILDER_SIGNATURE", "s"}}));
  EXPECT_EQ(value_of(BuilderType::UNAVAILABLE), "UNAVAILABLE");
  EXPECT_EQ(value_of(BuilderType::LOCAL), "LOCAL");
  EXPECT_EQ(value_of(BuilderType::REMOTE), "REMOTE");
}

}  // namespace
}  // namespace quillmoor::builder_signing
