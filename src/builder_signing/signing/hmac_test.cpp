// HMAC vectors computed independently (a standard HMAC-SHA256 and base64
// implementation) for the key fb ff bf fb ef be followed by
// "builder-secret-0123456789".
#include "builder_signing/signing/hmac.hpp"

#include <gtest/gtest.h>

namespace quillmoor::builder_signing::signing {
namespace {

// The two constants differ only in the alphabet: - and _ in the first stand where + and / stand in
// the second. Both therefore decode to the same key.
constexpr const char* URL_SECRET = "-_-_----YnVpbGRlci1zZWNyZXQtMDEyMzQ1Njc4OQ==";
constexpr const char* STD_SECRET = "+/+/++++BjLdbMYixy0iVWTyGKPnCFImVlJ9Nce5YY==";

TEST(BuilderHmac, Vectors) {
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "12", "POST", "/submit"), "BOV9crhahB8pz2hs18eqm6ByLccVUQ4FWI3CR1UfZyt=");
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "0", "POST", "/submit"), "QRu2dVC2Td7oaXoo1-ThwGfQRxmVw-TPLR58agswAhy=");
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "1700000000", "POST", "/submit", R"({"a": "b"})"),
            "_9MCCbf2raAfYA8Q1TIZDECPuknh2Z55hw2iRLGwR0Y=");
  // The two escaped bytes are one non-ASCII character in UTF-8; the message is signed byte by
  // byte, without escaping or re-encoding.
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "1700000000", "POST", "/submit", "{\"m\": \"\xc3\xa9\"}"),
            "gn7lSSlAfSRAJGlOTeqYOu2LNJjeN1m-NxxLU_ZNhBk=");
}

TEST(BuilderHmac, ApostrophesSignAsQuotesAndEmptyBodyAddsNothing) {
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "1700000000", "POST", "/submit", "{'a': 'b'}"),
            build_hmac_signature(URL_SECRET, "1700000000", "POST", "/submit", R"({"a": "b"})"));
  // The replacement does not look at JSON structure: the apostrophes inside the text change too,
  // so the signed body is {"a": "it""s"}.
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "1700000000", "POST", "/submit", "{'a': 'it''s'}"),
            "GfLONAj3FsLDArs8GGJMVDnCpHH8R7RHm-Kq5EWmDxI=");
  // An empty body and an absent one both sign 12POST/submit.
  EXPECT_EQ(build_hmac_signature(URL_SECRET, "12", "POST", "/submit", ""),
            build_hmac_signature(URL_SECRET, "12", "POST", "/submit", std::nullopt));
}

TEST(BuilderHmac, SecretAlphabetsAndForm) {
  EXPECT_EQ(build_hmac_signature(STD_SECRET, "12", "POST", "/submit"),
            build_hmac_signature(URL_SECRET, "12", "POST", "/submit"));
  // Characters outside the alphabet are skipped.
  EXPECT_EQ(build_hmac_signature("-_-_----YnVpbGRlci1z\nZWNyZXQtMDEyMzQ1Njc4OQ==", "12", "POST", "/submit"),
            build_hmac_signature(URL_SECRET, "12", "POST", "/submit"));
  // Incomplete padding is refused.
  EXPECT_THROW(build_hmac_signature("-_-_----YnVpbGRlci1zZWNyZXQtMDEyMzQ1Njc4OQ", "12", "POST", "/submit"),
               std::invalid_argument);
  // An HMAC-SHA256 is 32 bytes: ten groups of three and two bytes left over give 11 x 4 = 44
  // characters, the last one a padding sign. Twenty different digests make it likely that a
  // character that differs between the alphabets turns up.
  for (int ts = 0; ts < 20; ++ts) {
    const std::string sig = build_hmac_signature(URL_SECRET, std::to_string(ts), "POST", "/submit");
    EXPECT_EQ(sig.size(), 44u);
    EXPECT_EQ(sig.back(), '=');
    EXPECT_EQ(sig.find_first_of("+/"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmoor::builder_signing::signing
