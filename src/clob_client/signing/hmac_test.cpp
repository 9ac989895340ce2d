#include "clob_client/signing/hmac.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmoor::clob_client::signing {
namespace {

// 32 key bytes fb ff bf 00 01 … 1c: URL-safe and standard base64 forms.
constexpr char kSecret[] = "-_-_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
constexpr char kSecretStd[] = "+/+/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";

// Signatures computed independently (HMAC-SHA256 over the message shown).
TEST(HmacSignature, MatchesIndependentVectors) {
  // 1700000000GET/data/orders
  EXPECT_EQ(build_hmac_signature(kSecret, 1700000000, "GET", "/data/orders"),
            "Bx3CX9CLw_yavPe5l-aOUMNvbXD8VakOEaBkaaP8Okw=");
  // 1700000000POST/order{"owner":"k","note":"it"s"}: the apostrophe signed as a double quote.
  EXPECT_EQ(build_hmac_signature(kSecret, 1700000000, "POST", "/order", R"({"owner":"k","note":"it's"})"),
            "MFiRDkYzGCEzKfvs7BDZdHpb9O7DL3fvgvMtzPQE2jA=");
  // 0DELETE/order{"orderID":"0xab"}
  EXPECT_EQ(build_hmac_signature(kSecret, 0, "DELETE", "/order", R"({"orderID":"0xab"})"),
            "7iHWZvWu0EYuS5tRm9xCbt1rQJEP1kbXiEmAgL2dIwY=");
  // Non-ASCII body text as UTF-8.
  EXPECT_EQ(build_hmac_signature(kSecret, "1700000000", "POST", "/order", "{\"x\":\"\xC3\xA9\"}"),
            "Z1UYMetxu6xn0WCyre58Z8eJkk3e2QcNrePIo0mLeoc=");
}

TEST(HmacSignature, FormAndEquivalences) {
  const std::string sig = build_hmac_signature(kSecret, 1700000000, "GET", "/data/orders");
  EXPECT_EQ(sig.size(), 44u);
  EXPECT_EQ(sig.back(), '=');
  EXPECT_EQ(sig.find_first_of("+/"), std::string::npos);
  // Standard alphabet, a text timestamp, an empty body and foreign characters
  // in the secret change nothing.
  EXPECT_EQ(build_hmac_signature(kSecretStd, 1700000000, "GET", "/data/orders"), sig);
  EXPECT_EQ(build_hmac_signature(kSecret, "1700000000", "GET", "/data/orders", ""), sig);
  EXPECT_EQ(build_hmac_signature("-_-_AAEC.AwQF BgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", 1700000000, "GET", "/data/orders"),
            sig);
  EXPECT_NE(build_hmac_signature(kSecret, 1700000001, "GET", "/data/orders"), sig);
}

TEST(HmacSignature, SecretPaddingMustCompleteTheLastGroup) {
  struct Case {
    const char* secret;
    bool ok;
  };
  const Case cases[] = {
      {"AAAA", true},     {"AAAAAA", false}, {"AAAAAA==", true},  {"AAAAAAA", false},
      {"AAAAAAA=", true}, {"AAAAA", false},  {"AAAAA===", false}, {"", true},
  };
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(hmac_key_from_secret(c.secret)) << c.secret;
    else
      EXPECT_THROW(hmac_key_from_secret(c.secret), std::invalid_argument) << c.secret;
  }
  EXPECT_THROW(build_hmac_signature("AAAA\xC3\xA9", 1, "GET", "/"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::clob_client::signing
