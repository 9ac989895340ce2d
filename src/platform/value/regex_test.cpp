#include "platform/value/regex.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/log.hpp"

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

TEST(Regex, AnchoredMatchesStayAtTheirPlacePastInvalidBytes) {
  Regex word("[a-z]+");
  EXPECT_FALSE(word.match("AB\xff" "abc"));
  EXPECT_FALSE(word.match("\xff" "abc"));
  EXPECT_FALSE(word.fullmatch("AB\xff" "abc"));
  EXPECT_EQ(word.match("AB\xff" "abc", 3)->group(), "abc");
  EXPECT_EQ(word.search("AB\xff" "abc")->group(), "abc");
  // As for "a?b": the retry after each empty match stays at its place
  // instead of jumping ahead to "b".
  EXPECT_EQ(all(Regex("|b"), "a\xff" "b"), (std::vector<std::string>{"", "", "", "b", ""}));
}

TEST(Regex, Escape) {
  const std::string text = "a.b*c-d e(f)[g]?\\+$^|{}";
  EXPECT_EQ(Regex::escape("a.b-c"), "a\\.b\\-c");
  EXPECT_TRUE(Regex(Regex::escape(text)).fullmatch(text));
  EXPECT_FALSE(Regex(Regex::escape("a.b")).search("axb"));
}

// Records the warnings of the regex logger (and keeps them off the console).
struct RegexWarnings : Filter {
  std::vector<std::string> lines;
  bool filter(LogRecord& r) override {
    if (r.levelno == static_cast<int>(Level::WARNING)) lines.push_back(r.message());
    return false;
  }
};

TEST(Regex, SearchPastTheLimitCountsAsNoMatchWithAWarning) {
  static auto warnings = std::make_shared<RegexWarnings>();
  get_logger("platform.value.regex").add_filter(warnings);
  warnings->lines.clear();
  // Nested repeats over a text that almost matches: about 2^40 ways to fail.
  Regex runaway("(a+)+$");
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE(runaway.search(subject));
  EXPECT_TRUE(runaway.find_all(subject).empty());
  ASSERT_EQ(warnings->lines.size(), 2u);
  EXPECT_NE(warnings->lines[0].find("counted as no match: pattern (a+)+$ on 41 bytes"), std::string::npos)
      << warnings->lines[0];
  EXPECT_EQ(warnings->lines[0].find(subject), std::string::npos);  // the text itself stays out of the log
  // The same pattern where it matches, and a long text of cheap attempts, are untouched.
  EXPECT_EQ(runaway.search(std::string(40, 'a'))->group(1), std::string(40, 'a'));
  EXPECT_EQ(Regex("a{2}c").find_all(std::string(200000, 'a') + "c").size(), 1u);
  EXPECT_EQ(warnings->lines.size(), 2u);
}

}  // namespace
}  // namespace quillmoor::platform::value
