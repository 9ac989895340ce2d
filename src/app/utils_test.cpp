// Masking of keys, addresses and query values in log texts.
#include "app/utils.hpp"

#include <gtest/gtest.h>

using namespace quillmoor::app;

namespace {

// Exactly 40 hexadecimal digits after 0x, in mixed case, so a mask that took lower-case digits
// alone would fail the cases built on it.
const std::string ADDR = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";

TEST(SafeLogMessage, Table) {
  // 64 digits after 0x: the expected output masks the first 40 and leaves the 24 b's, so the
  // address rule must not ask for a boundary after the 40th digit.
  std::string hash64 = "0x" + std::string(40, 'a') + std::string(24, 'b');
  // A short token value keeps its name, lower-cased, while one of 24 characters falls under the
  // key rule, which swallows the name too. The monkey case shows that this rule may begin inside a
  // word.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/positions?user=" + ADDR + "&limit=5", "/positions?user=[REDACTED]&limit=5"},
      {"/x?TOKEN=abc", "/x?token=[REDACTED]"},
      {"?token=" + std::string(24, 'q'), "?[REDACTED-API-KEY]"},
      {hash64, "0x[REDACTED]" + std::string(24, 'b')},
      {"monkey=" + std::string(20, 'z'), "mon[REDACTED-API-KEY]"},
      {"secret: short", "secret: short"},
      {"api_key = \"" + std::string(25, 'k') + "\" end", "[REDACTED-API-KEY]\" end"},
      {"auth sk-or-v1-" + std::string(30, '9') + " done", "auth [REDACTED-API-KEY] done"},
      {"ziva_" + std::string(64, 'F'), "[REDACTED-API-KEY]"},
      {"wallet " + ADDR + " ok", "wallet 0x[REDACTED] ok"},
      {"a?api-key=v1&b", "a?api-key=[REDACTED]&b"},
      {"q?address=x y", "q?address=[REDACTED] y"},
      {"plain text", "plain text"},
  };
  for (auto& c : cases) EXPECT_EQ(safe_log_message(c.in), c.out) << c.in;
}

TEST(SafeLogMessage, NonTextValues) {
  EXPECT_EQ(safe_log_message(nullptr), "None");
  EXPECT_EQ(safe_log_message(std::optional<std::string>{}), "None");
  EXPECT_EQ(safe_log_message(5), "5");
  EXPECT_EQ(safe_log_message(2.5), "2.5");
  EXPECT_EQ(safe_log_message(true), "True");
}

TEST(SafeLogMessage, UnicodeWhiteSpaceEndsQueryValue) {
  // U+3000 ideographic space ends the value like an ASCII space.
  EXPECT_EQ(safe_log_message("?user=bob\u3000tail"), "?user=[REDACTED]\u3000tail");
}

}  // namespace
