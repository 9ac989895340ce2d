#include "platform/value/regex.hpp"

#include <gtest/gtest.h>

namespace quillmoor::platform::value {
namespace {

std::vector<std::string> all(const Regex& re, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(s)) out.push_back(m.group());
  return out;
}

TEST(Regex, DotStopsAtLineFeedOnly) {
  Regex re("(.+)");
  auto m = re.search("ab\r\ncd");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "ab\r");
  EXPECT_TRUE(Regex("a$").search("xa\n"));  // "$" before a final line feed
}

TEST(Regex, UnicodeAndCaseless) {
  Regex word("\\w+");
  EXPECT_EQ(all(word, "h\xC3\xA9llo w\xC3\xB6rld_1"), (std::vector<std::string>{"h\xC3\xA9llo", "w\xC3\xB6rld_1"}));
  Regex ci("\\b(yes|no)\\b", {.caseless = true});
  EXPECT_EQ(ci.search("side: YES")->group(1), "YES");
  EXPECT_FALSE(ci.search("yesterday"));
  EXPECT_TRUE(Regex("\xC3\xA9t\xC3\xA9", {.caseless = true}).fullmatch("\xC3\x89T\xC3\x89"));
}

TEST(Regex, WhiteSpaceClass) {
  Regex ws(std::string("^[") + WS_CLASS + "]+$");
  EXPECT_TRUE(ws.search("\x1c\x1f \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));
  EXPECT_FALSE(ws.search("\xE2\x80\x8B"));  // U+200B
  EXPECT_FALSE(ws.search("\xEF\xBB\xBF"));  // U+FEFF
}

TEST(Regex, EmptyMatchesAdvanceLikeSubstitution) {
  EXPECT_EQ(Regex("x*").replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(all(Regex("|a"), "a"), (std::vector<std::string>{"", "a", ""}));
  EXPECT_EQ(all(Regex(""), "\xC3\xA9"), (std::vector<std::string>{"", ""}));  // steps over whole characters
}

TEST(Regex, GroupsAndAnchors) {
  Regex re("(?P<q>a)(b)?");
  auto m = re.match("ac");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "a");
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_FALSE(re.match("ca"));
  EXPECT_FALSE(re.fullmatch("abc"));
  EXPECT_TRUE(re.fullmatch("ab"));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, Escape) {
  const std::string text = "a.b*c-d e(f)[g]?\\+$^|{}";
  EXPECT_EQ(Regex::escape("a.b-c"), "a\\.b\\-c");
  EXPECT_TRUE(Regex(Regex::escape(text)).fullmatch(text));
  EXPECT_FALSE(Regex(Regex::escape("a.b")).search("axb"));
}

}  // namespace
}  // namespace quillmoor::platform::value
