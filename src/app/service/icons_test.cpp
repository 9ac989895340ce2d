// Market icons: one metadata request per trimmed slug in 300 s, misses and
// failures included.
#include <gtest/gtest.h>

#include "app/service/paper_test_util.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::FakeResponse;
using Icon = std::optional<std::string>;

class Icons : public service_testing::PaperTest {
 protected:
  Icon icon(std::optional<std::string> slug) { return run(service->get_market_icon_url(std::move(slug))); }
};

TEST_F(Icons, OneLookUpPerTrimmedSlugUntilTheEntryIs300SecondsOld) {
  serve_markets({service_testing::meta_market("m", {"Yes", "No"}, {"0.4", "0.6"},
                                              Json{{"image", ""}, {"icon", "  https://img/m.png "}})});
  EXPECT_EQ(icon(" m\t"), Icon("https://img/m.png"));  // an empty image gives way to the icon
  EXPECT_EQ(icon("m"), Icon("https://img/m.png"));
  clock.advance(299.5);
  EXPECT_EQ(icon("m "), Icon("https://img/m.png"));
  EXPECT_EQ(requests_for("m"), 1u);
  EXPECT_EQ(service->_market_icon_cache.size(), 1u);

  // Exactly 300 s after the look-up started, the entry is stale.
  clock.advance(0.5);
  serve_markets({service_testing::meta_market("m", {"Yes", "No"}, {"0.4", "0.6"}, Json{{"image", "https://img/new"}})});
  EXPECT_EQ(icon("m"), Icon("https://img/new"));
  EXPECT_EQ(requests_for("m"), 2u);
  EXPECT_EQ(service->_market_icon_cache.at("m").first, service_testing::T0 + 300.0);

  // A blank slug asks nothing and leaves the cache alone.
  for (const Icon& blank : {Icon(), Icon(""), Icon("  ")}) EXPECT_EQ(icon(blank), Icon());
  EXPECT_EQ(meta.requests().size(), 2u);
  EXPECT_EQ(service->_market_icon_cache.size(), 1u);
}

TEST_F(Icons, MissesBlankIconsAndFailuresAreKeptFor300Seconds) {
  serve_markets({
      service_testing::meta_market("plain", {"Yes", "No"}, {"0.4", "0.6"}),
      service_testing::meta_market("blank", {"Yes", "No"}, {"0.4", "0.6"}, Json{{"icon", "   "}}),
      service_testing::meta_market("last", {"Yes", "No"}, {"0.4", "0.6"},
                                   Json{{"thumbnail", nullptr}, {"imageUrl", ""}, {"iconUrl", 7}}),
  });
  // Not in the search: found by the slug path, or not at all.
  meta.route("GET", "/markets/slug/by-path",
             FakeResponse::json(R"({"slug": "by-path", "thumbnail": "https://img/thumb"})"));
  meta.route("GET", "/markets/slug/broken", FakeResponse::json("{}", 500));

  struct Case {
    const char* slug;
    Icon expected;
    std::size_t requests;  // metadata requests of the first look-up
  };
  const std::vector<Case> cases = {
      {"plain", Icon(), 1},                       // none of the five keys
      {"blank", Icon(""), 1},                     // blanks give empty text, which is kept as an address
      {"last", Icon("7"), 1},                     // the last key; a number by its text
      {"by-path", Icon("https://img/thumb"), 2},  // search, then the slug path
      {"broken", Icon(), 2},                      // both requests fail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(icon(c.slug), c.expected);
    EXPECT_EQ(requests_for(c.slug), c.requests);
  }
  clock.advance(299.9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(icon(c.slug), c.expected);
    EXPECT_EQ(requests_for(c.slug), c.requests);
  }
  clock.advance(0.1);
  EXPECT_EQ(icon("broken"), Icon());
  EXPECT_EQ(requests_for("broken"), 4u);
  for (const auto& r : meta.requests()) EXPECT_EQ(r.path.rfind("/markets", 0), 0u) << r.target;
}

}  // namespace
}  // namespace quillmoor::app
