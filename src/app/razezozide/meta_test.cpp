// The gateway's metadata side against a fake metadata service on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/internal.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/razezozide/test_util.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"

using namespace quillmoor::app;
namespace testing_ = quillmoor::platform::testing;
using quillmoor::platform::run_until_complete;
using testing_::FakeResponse;
using Texts = std::vector<std::string>;

namespace {

// Status defaults to 200, so tests pass a code only when the answer must fail `raise_for_status`.
FakeResponse json(const std::string& body, int status = 200) { return FakeResponse::json(body, status); }

// Each test talks to its own loopback server through a real gateway. A path without a route
// answers 404, and many tests rely on that to push a lookup on to its next address. Changing
// `cfg.ziva_meta_host` later in a test redirects the gateway already built, because the host is
// read when a request is made.
class MetaService : public quillmoor::app::gateway_testing::GatewayFixture {
 protected:
  void SetUp() override {
    // `url("")` has no trailing slash, so the gateway's host + "/markets" yields a single slash.
    cfg.ziva_meta_host = server.url("");
    build_gateway();
  }

  // "path?query" of every request so far.
  Texts targets() const {
    Texts out;
    for (auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  // Runs `task`, cancels it once the service has seen its first request, and
  // answers how it ended.
  template <class T>
  std::exception_ptr cancel_after_first_request(const testing_::FakeHttpServer& peer,
                                                quillmoor::platform::Task<T> task) {
    // `peer` is captured by reference and must outlive the task. Waiting for a recorded request
    // means the cancellation lands while the answer is pending, not before the task has started.
    return quillmoor::app::gateway_testing::cancel_when([&peer] { return !peer.requests().empty(); },
                                                        std::move(task));
  }

  std::optional<Json> market_payload(const std::string& slug) { return run(gw->_fetch_meta_market_payload_by_slug(slug)); }
  std::optional<Json> event_payload(const Json& key) { return run(gw->_fetch_meta_event_payload(key)); }

  // The gateway's lines so far ("LEVEL message"), then forgets them.
  Texts take_lines() {
    // Reading also clears, so each check sees just the lines logged since the previous call.
    Texts out = quillmoor::app::gateway_testing::gateway_lines(logs);
    logs.clear();
    return out;
  }

  testing_::FakeHttpServer server;
};

// --- Raw market and event objects --------------------------------------------

TEST_F(MetaService, MarketSearchAnswersOnlyTheExactSlug) {
  // The three elements test the matching in turn: an object with another slug, a text that is no
  // object, and a slug that matches only once its blanks are trimmed. Both the wanted slug and the
  // slug in the answer are trimmed before they are compared.
  server.route("GET", "/markets",
               json(R"([{"slug": "other-market", "n": 1}, "text", {"slug": " wanted-market ", "n": 2}])"));
  auto hit = market_payload("  wanted-market ");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["n"], 2);
  // A hit in the search ends the lookup, so the direct address is not asked.
  EXPECT_EQ(targets(), Texts{"/markets?slug=wanted-market"});
}

TEST_F(MetaService, MarketSearchWithoutExactMatchGoesOnToTheDirectFetch) {
  // The comparison is exact: no element has the slug "Wanted-Market", so the
  // first object, another market, is not taken.
  server.route("GET", "/markets", json(R"([{"slug": "wanted-market"}, {"slug": "other"}])"));
  // The slug of a direct answer is not compared again; being an object is enough there.
  server.route("GET", "/markets/slug/Wanted-Market", json(R"({"slug": "Wanted-Market", "n": 3})"));
  auto hit = market_payload("Wanted-Market");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["n"], 3);
  EXPECT_EQ(targets(), (Texts{"/markets?slug=Wanted-Market", "/markets/slug/Wanted-Market"}));
}

TEST_F(MetaService, MarketSearchFailuresFallBackToTheDirectFetch) {
  // Each search answer here must count as no answer and not as an error, so the lookup continues
  // to `/markets/slug/m`.
  struct Case {
    std::string name;
    FakeResponse search;
  } cases[] = {
      {"empty list", json("[]")},
      {"only texts and numbers", json(R"(["a", 1])")},
      {"a single other market", json(R"({"slug": "other"})")},
      {"null", json("null")},
      {"server error", json(R"([{"slug": "m"}])", 500)},
      {"redirect", FakeResponse::redirect("/elsewhere")},
      {"not JSON", FakeResponse::text("<html>")},
      {"dropped connection", [] {
         // The connection error is thrown inside `fetch_json`, which swallows everything but a
         // cancellation and answers none.
         FakeResponse r;
         r.drop = true;
         return r;
       }()},
  };
  for (auto& c : cases) {
    // A new server per case starts the request count at zero; the gateway itself is kept.
    testing_::FakeHttpServer peer;
    cfg.ziva_meta_host = peer.url("");
    peer.route("GET", "/markets", c.search);
    peer.route("GET", "/markets/slug/m", json(R"({"slug": "m", "ok": true})"));
    auto hit = market_payload("m");
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ((*hit)["ok"], true) << c.name;
    // One search and one direct fetch. For the redirect case this also shows that the target is
    // not followed, since "/elsewhere" would be a third request.
    EXPECT_EQ(peer.requests().size(), 2u) << c.name;
  }
}

TEST_F(MetaService, MarketDirectFetchAnswersOnlyAnObject) {
  server.route("GET", "/markets", json("[]"));
  // Unlike the search, the direct address does not look inside a list, even when the list holds
  // the right slug.
  server.route("GET", "/markets/slug/m", json(R"([{"slug": "m"}])"));
  EXPECT_FALSE(market_payload("m"));
  // The body would be accepted, but the 404 makes `raise_for_status` throw first.
  server.route("GET", "/markets/slug/m", json(R"({"slug": "m"})", 404));
  EXPECT_FALSE(market_payload("m"));
  // Two lookups with a search and a direct fetch each.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(MetaService, BlankKeysMakeNoRequest) {
  EXPECT_FALSE(market_payload(""));
  EXPECT_FALSE(market_payload(" \t "));
  // Null, "", 0 and false are falsy, and the blank text is empty after trimming. All of them end
  // as an empty key, which returns before a request is built.
  for (const Json& key : {Json(), Json(""), Json("   "), Json(0), Json(false)}) EXPECT_FALSE(event_payload(key));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(MetaService, SlugIsOnePathSegmentAndTheHostIsReadAtEveryRequest) {
  // The slash, question mark, equals sign and space would change the path or the query if sent
  // raw. They must arrive encoded in both requests.
  EXPECT_FALSE(market_payload("a/b?c=d e"));
  EXPECT_EQ(targets(), (Texts{"/markets?slug=a%2Fb%3Fc%3Dd%20e", "/markets/slug/a%2Fb%3Fc%3Dd%20e"}));

  testing_::FakeHttpServer second;
  second.route("GET", "/markets", json(R"([{"slug": "m", "from": "second"}])"));
  cfg.ziva_meta_host = second.url("");
  EXPECT_EQ((*market_payload("m"))["from"], "second");
  // The first server still has only its two earlier requests, so the new host took effect without
  // rebuilding the gateway.
  EXPECT_EQ(server.requests().size(), 2u);

  // The base address is used as it is: a trailing slash doubles.
  cfg.ziva_meta_host = server.url("/");
  // With no route for "//markets" the lookup also makes its direct fetch, so the search is found
  // by its index: two earlier requests, then index 2.
  market_payload("m");
  EXPECT_EQ(targets().at(2), "//markets?slug=m");
}

TEST_F(MetaService, KeysOfDotsStayInTheirSegment) {
  // "." and ".." would be resolved away by the client; a key made only of
  // dots goes out with each dot encoded, any other key as it is.
  struct Case {
    // `segment` is the form expected in the path. In the query the key stays unencoded, as dots
    // mean nothing special there.
    std::string key, segment;
  } cases[] = {{".", "%2E"}, {"..", "%2E%2E"}, {"...", "%2E%2E%2E"}, {"a..b", "a..b"}, {"..a", "..a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing_::FakeHttpServer peer;
    cfg.ziva_meta_host = peer.url("");
    EXPECT_FALSE(market_payload(c.key));
    EXPECT_FALSE(event_payload(Json(c.key)));
    Texts got;
    for (auto& r : peer.requests()) got.push_back(r.target);
    // Two requests come from the market lookup and three from the event lookup: search, slug
    // address, then the id address because the slug address answered 404.
    EXPECT_EQ(got, (Texts{"/markets?slug=" + c.key, "/markets/slug/" + c.segment, "/events?slug=" + c.key,
                          "/events/slug/" + c.segment, "/events/" + c.segment}));
  }
}

TEST_F(MetaService, EventKeysAndFallbacks) {
  // A numeric id: the search first, then the id address; a 404 there ends it.
  EXPECT_FALSE(event_payload(Json(512)));
  // An all-digit key goes straight to the id address, and the retry after a 404 is reserved for
  // keys that are not numeric.
  EXPECT_EQ(targets(), (Texts{"/events?slug=512", "/events/512"}));

  // A slug: the slug address, and on 404 the id address with the slug.
  testing_::FakeHttpServer peer;
  cfg.ziva_meta_host = peer.url("");
  peer.route("GET", "/events", json("[]"));
  // The slug address has no route and answers 404, which is the one status that leads to the retry
  // by id.
  peer.route("GET", "/events/some-event", json(R"({"slug": "some-event", "via": "id"})"));
  auto hit = event_payload(Json(" some-event "));
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["via"], "id");
  Texts got;
  for (auto& r : peer.requests()) got.push_back(r.target);
  EXPECT_EQ(got, (Texts{"/events?slug=some-event", "/events/slug/some-event", "/events/some-event"}));
}

TEST_F(MetaService, EventSearchAnswers) {
  server.route("GET", "/events", json(R"([{"slug": "x"}, {"slug": "ev", "n": 1}])"));
  // The search skips the object with slug "x" and takes the exact match, so one request is enough.
  EXPECT_EQ((*event_payload(Json("ev")))["n"], 1);
  EXPECT_EQ(server.requests().size(), 1u);

  // Neither texts and numbers nor another event's object are taken; a server
  // error on the slug address is no 404 and gets no second try.
  server.route("GET", "/events", json(R"(["ev", 5, {"slug": "x"}])"));
  server.route("GET", "/events/slug/ev", json("{}", 500));
  EXPECT_FALSE(event_payload(Json("ev")));
  // The first target belongs to the earlier successful lookup; the failing one adds the search and
  // the slug address, but no "/events/ev".
  EXPECT_EQ(targets(), (Texts{"/events?slug=ev", "/events?slug=ev", "/events/slug/ev"}));
}

// --- Event details and their failure cache ------------------------------------

const char* EVENT_77 = R"({"id": 77, "slug": "ev-77", "title": "Seventy-seven", "tags": [{"label": "Politics", "id": 2}],
  "markets": [{"slug": "a", "outcomes": "[\"Yes\",\"No\"]"}, "x", {"slug": "b"}]})";

TEST_F(MetaService, EventDetailsWithChildMarkets) {
  // The search has no route, so the event is reached by its id address, as "77" is all digits.
  server.route("GET", "/events/77", json(EVENT_77));
  auto ev = run(gw->get_event_details(Json("77")));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id, Json(77));
  EXPECT_EQ(ev->title, "Seventy-seven");
  EXPECT_EQ(ev->tag_labels, Texts{"Politics"});
  // Tag ids become texts, although the service sent the number 2, while the event's own id keeps
  // its JSON type.
  EXPECT_EQ(ev->tag_ids, Texts{"2"});
  // The text "x" among the three markets is skipped without failing the event.
  ASSERT_EQ(ev->markets->size(), 2u);
  EXPECT_EQ((*ev->markets)[0].slug, "a");
  EXPECT_EQ((*ev->markets)[1].slug, "b");
  // Child markets point back to the very event object that was returned, not to a copy.
  EXPECT_EQ((*ev->markets)[1].event.get(), ev.get());
  EXPECT_TRUE(gw->_event_failure_cache.empty());
  EXPECT_TRUE(take_lines().empty());

  server.route("GET", "/events/78", json(R"({"id": 78})"));
  auto bare = run(gw->get_event_details(Json(78)));
  ASSERT_TRUE(bare && bare->markets);
  // An event without a "markets" field has an empty list, not an absent one.
  EXPECT_TRUE(bare->markets->empty());
}

TEST_F(MetaService, EventFailureCacheBlocksForSixtySeconds) {
  const double t0 = clock.time();
  // Unknown event: an entry, no warning.
  EXPECT_FALSE(run(gw->get_event_details(Json(" 77 "))));
  // One search and one id address. Later counts build on this: 4 after the success, 6 after the
  // next failure.
  EXPECT_EQ(server.requests().size(), 2u);
  // The entry is stored under the trimmed key, with the time read before the fetch began.
  EXPECT_EQ(gw->_event_failure_cache.at("77"), t0);
  EXPECT_TRUE(take_lines().empty());

  clock.advance(59.9);
  EXPECT_FALSE(run(gw->get_event_details(Json(77))));  // shares the entry of " 77 "
  EXPECT_EQ(server.requests().size(), 2u);

  // At 60 s the entry no longer blocks; a success removes it.
  clock.advance(0.1);
  server.route("GET", "/events/77", json(EVENT_77));
  EXPECT_TRUE(run(gw->get_event_details(Json("77"))));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_FALSE(gw->_event_failure_cache.count("77"));

  // A failure after it blocks for a full 60 s from that failure.
  server.route("GET", "/events/77", json("{}", 503));
  clock.advance(1);
  const double t1 = clock.time();
  EXPECT_FALSE(run(gw->get_event_details(Json("77"))));
  // The earlier success erased the old entry, so this one is new and carries the time of the new
  // failure.
  EXPECT_EQ(gw->_event_failure_cache.at("77"), t1);
  clock.advance(59.5);
  EXPECT_FALSE(run(gw->get_event_details(Json("77"))));
  // At 59.5 s after `t1` the entry still blocks, so the count stays at the 6 reached by the failed
  // call.
  EXPECT_EQ(server.requests().size(), 6u);

  // Empty arguments answer nothing without request and leave the cache alone.
  for (const Json& empty : {Json(), Json(""), Json(0), Json("  ")}) EXPECT_FALSE(run(gw->get_event_details(empty)));
  EXPECT_EQ(server.requests().size(), 6u);
  // What remains is the entry for "77"; empty keys return before the cache is touched.
  EXPECT_EQ(gw->_event_failure_cache.size(), 1u);
}

TEST_F(MetaService, UnreadableEventIsLoggedOnceAndCached) {
  // The empty "outcomes" text makes building the event throw, whereas a market with no "outcomes"
  // at all is accepted in the test above. A throw is logged as well as cached; an unknown event is
  // only cached.
  server.route("GET", "/events/9", json(R"({"id": 9, "markets": [{"slug": "a", "outcomes": ""}]})"));
  EXPECT_FALSE(run(gw->get_event_details(Json(" 9 "))));
  auto lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message shows the id as passed, hence the blanks around 9, while the cache entry uses the
  // trimmed "9".
  EXPECT_EQ(lines[0].rfind("WARNING Failed to fetch event details for  9 : ", 0), 0u) << lines[0];
  EXPECT_TRUE(gw->_event_failure_cache.count("9"));
  EXPECT_FALSE(run(gw->get_event_details(Json("9"))));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(take_lines().empty());
}

// --- Market lookup and market cache -------------------------------------------

const char* MARKET_M = R"({"slug": "m", "question": "Will it?", "outcomes": ["Yes", "No"],
  "clobTokenIds": ["1", "2"], "outcomePrices": ["0.4", "0.6"], "events": [{"id": 55, "slug": "ev-55"}]})";

TEST_F(MetaService, MarketCacheServesTheSameRecordForTenSeconds) {
  server.route("GET", "/markets", json(std::string("[") + MARKET_M + "]"));
  auto first = run(gw->get_market_by_slug("m"));
  // The market has no tags of its own, so the default enrichment also asks for event 55. The count
  // is stored, not written out, so that the checks below compare only what is added.
  const std::size_t after_first = server.requests().size();  // market search, event lookup
  EXPECT_EQ(first->question, "Will it?");

  clock.advance(2);
  auto second = run(gw->get_market_by_slug("m"));
  // The cache hands out the same shared record, so a change made through one pointer is visible to
  // every holder until the entry is replaced.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(server.requests().size(), after_first);

  // Without tag enrichment: a separate entry, fetched anew.
  auto plain = run(gw->get_market_by_slug("m", false));
  EXPECT_NE(plain.get(), first.get());
  // Just the search is added, since without enrichment the parent event is not looked up.
  EXPECT_EQ(server.requests().size(), after_first + 1);
  EXPECT_EQ(gw->_market_cache.size(), 2u);

  // At 10.0 s the entry is no longer served; a refetch that finds nothing
  // fails and leaves the old entry in place.
  clock.advance(8);
  server.route("GET", "/markets", json("[]"));
  // The clock has moved 2 + 8 = 10 s, and an entry is served only while its age is below 10. The
  // error is thrown before the cache is written, which is why the old entry survives.
  EXPECT_THROW(run(gw->get_market_by_slug("m")), std::invalid_argument);
  EXPECT_EQ(gw->_market_cache.at("m|enrich=1").second.get(), first.get());

  server.route("GET", "/markets/slug/m", json(MARKET_M));
  auto third = run(gw->get_market_by_slug("m"));
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(gw->_market_cache.at("m|enrich=1").second.get(), third.get());
  EXPECT_EQ(gw->_market_cache.at("m|enrich=1").first, clock.time());
}

TEST_F(MetaService, NotFoundAndUnparsableMarkets) {
  // "{}" is an object and passes the payload lookup; it is `get_market_by_slug` that refuses an
  // empty one.
  server.route("GET", "/markets/slug/gone", json("{}"));
  try {
    run(gw->get_market_by_slug(" gone "));
    FAIL() << "an empty object was taken for a market";
  } catch (const std::invalid_argument& e) {
    // The message quotes the slug as passed, blanks included, though the requests use the trimmed
    // form.
    EXPECT_STREQ(e.what(), "Market with slug ' gone ' was not found on Razezozide.");
  }
  EXPECT_EQ(targets(), (Texts{"/markets?slug=gone", "/markets/slug/gone"}));

  server.route("GET", "/markets", json(R"([{"slug": "bad", "outcomes": ""}])"));
  // A market that cannot be parsed throws to the caller, and as the cache is written last, no
  // entry is left behind.
  EXPECT_THROW(run(gw->get_market_by_slug("bad")), std::invalid_argument);
  EXPECT_TRUE(gw->_market_cache.empty());
}

TEST_F(MetaService, MissingQuestionTakesTheSlugAsPassed) {
  server.route("GET", "/markets", json(R"([{"slug": "q", "tags": ["t"]}])"));
  auto m = run(gw->get_market_by_slug(" q "));
  EXPECT_EQ(m->question, " q ");
  // The cache key keeps the blanks, so " q " and "q" would be separate entries for the same
  // market.
  EXPECT_TRUE(gw->_market_cache.count(" q |enrich=1"));
  EXPECT_EQ(targets(), Texts{"/markets?slug=q"});
}

TEST_F(MetaService, TagEnrichmentFromTheParentEvent) {
  server.route("GET", "/markets", json(std::string("[") + MARKET_M + "]"));
  server.route("GET", "/events/55",
               json(R"({"id": 55, "tags": [{"label": "Politics", "id": 2}, {"label": "Elections", "id": 144}]})"));
  auto m = run(gw->get_market_by_slug("m"));
  EXPECT_EQ(m->tags, (Texts{"Politics", "Elections"}));
  EXPECT_EQ(m->tag_ids, (Texts{"2", "144"}));
  // Enrichment copies only the tag labels and tag ids from the fetched event.
  EXPECT_EQ(m->event->slug, "ev-55");  // the market's own event stays
  // The event id is first tried as a slug in the search and then, being numeric, at the id
  // address.
  EXPECT_EQ(targets(), (Texts{"/markets?slug=m", "/events?slug=55", "/events/55"}));
}

TEST_F(MetaService, TagEnrichmentRunsOnlyWhenNeeded) {
  // One request means that the market search ran and no event was asked for. Own labels or own ids
  // alone are enough to prevent enrichment.
  struct Case {
    std::string name;
    std::string market;
    bool enrich;
    std::size_t requests;
  } cases[] = {
      {"own tags", R"({"slug": "m", "tags": ["Own"], "events": [{"id": 55}]})", true, 1},
      {"own tag ids", R"({"slug": "m", "tags": [{"id": 4}], "events": [{"id": 55}]})", true, 1},
      {"no parent event", R"({"slug": "m"})", true, 1},
      {"enrichment off", R"({"slug": "m", "events": [{"id": 55}]})", false, 1},
      {"event id zero", R"({"slug": "m", "events": [{"id": 0}]})", true, 1},
  };
  for (auto& c : cases) {
    testing_::FakeHttpServer peer;
    cfg.ziva_meta_host = peer.url("");
    peer.route("GET", "/markets", json("[" + c.market + "]"));
    peer.route("GET", "/events/55", json(R"({"id": 55, "tags": [{"label": "E", "id": 1}]})"));
    // A new gateway per case keeps the market cached under "m|enrich=1" by one case from answering
    // the next.
    RazezozideExecutor fresh(cfg);
    auto m = run(fresh.get_market_by_slug("m", c.enrich));
    EXPECT_EQ(peer.requests().size(), c.requests) << c.name;
    // The label "E" exists only on the event, so finding it would mean the event's tags were used.
    EXPECT_NE(m->tags, Texts{"E"}) << c.name;
  }
}

TEST_F(MetaService, FailedOrEmptyEventLeavesTheMarketAsItIs) {
  server.route("GET", "/markets", json(R"([{"slug": "m", "events": [{"id": 55}]}])"));
  auto m = run(gw->get_market_by_slug("m"));  // the event is unknown
  EXPECT_EQ(m->tags, Texts{});
  EXPECT_EQ(m->tag_ids, Texts{});
  // A failed event lookup does not stop the market from being cached, so it is served without tags
  // until the entry expires.
  EXPECT_TRUE(gw->_market_cache.count("m|enrich=1"));

  server.route("GET", "/events/56", json(R"({"id": 56, "title": "no tags"})"));
  server.route("GET", "/markets", json(R"([{"slug": "n", "events": [{"id": "56"}]}])"));
  // Here the event is found but has no tags, and the market ends with empty lists just as after a
  // failed lookup.
  auto n = run(gw->get_market_by_slug("n"));
  EXPECT_EQ(n->tags, Texts{});
  EXPECT_EQ(n->tag_ids, Texts{});
  EXPECT_EQ(targets().back(), "/events/56");
}

TEST_F(MetaService, InvalidationBySlug) {
  server.route("GET", "/markets",
               json(R"([{"slug": "will-it-rain", "tags": ["a"]}, {"slug": "will-it-rain-2", "tags": ["a"]}])"));
  run(gw->get_market_by_slug("will-it-rain"));
  run(gw->get_market_by_slug("will-it-rain", false));
  run(gw->get_market_by_slug("will-it-rain-2"));
  // The first slug has one entry with enrichment and one without; the longer slug has one.
  ASSERT_EQ(gw->_market_cache.size(), 3u);
  gw->invalidate_market_cache("nothing-here");
  // Slugs are compared with case, so this removes nothing.
  gw->invalidate_market_cache("Will-It-Rain");
  EXPECT_EQ(gw->_market_cache.size(), 3u);
  // The prefix compared is "will-it-rain|". The bar ends the slug, so both variants go, but
  // "will-it-rain-2|enrich=1" does not match.
  gw->invalidate_market_cache("will-it-rain");
  ASSERT_EQ(gw->_market_cache.size(), 1u);
  EXPECT_TRUE(gw->_market_cache.count("will-it-rain-2|enrich=1"));
  const std::size_t before = server.requests().size();
  run(gw->get_market_by_slug("will-it-rain"));
  EXPECT_EQ(server.requests().size(), before + 1);
}

// --- Market details -----------------------------------------------------------

TEST_F(MetaService, MarketDetails) {
  server.route("GET", "/markets", json(std::string("[") + MARKET_M + "]"));
  server.route("GET", "/events/55", json(R"({"id": 55, "tags": [{"label": "Politics", "id": 2}]})"));
  Json d = run(gw->get_market_details("m"));
  // Comparing the dumped text fixes the order of the fields as well as their values. The tag id is
  // a text, whereas the event id keeps the number sent by the service.
  EXPECT_EQ(d.dump(), R"({"slug":"m","question":"Will it?","tag_labels":["Politics"],"tag_ids":["2"],)"
                      R"("event_slug":"ev-55","event_id":55})");
  const std::size_t requests = server.requests().size();

  // The second call comes from the market cache; changing an answer does not
  // change the record behind it.
  d["tag_labels"].push_back("changed");
  Json again = run(gw->get_market_details("m"));
  EXPECT_EQ(again["tag_labels"], Json::array({"Politics"}));
  EXPECT_EQ(server.requests().size(), requests);

  server.route("GET", "/markets", json(R"([{"slug": "solo", "question": "Q"}])"));
  // Missing tags give empty lists, but a missing parent event gives null for both event fields.
  EXPECT_EQ(run(gw->get_market_details("solo", false)).dump(),
            R"({"slug":"solo","question":"Q","tag_labels":[],"tag_ids":[],"event_slug":null,"event_id":null})");
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(MetaService, MarketDetailsFailuresAnswerAnEmptyMap) {
  // An empty slug returns before the lookup starts, so unlike an unknown slug it leaves no
  // warning.
  EXPECT_EQ(run(gw->get_market_details("")), Json::object());
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(take_lines().empty());

  EXPECT_EQ(run(gw->get_market_details("nope")), Json::object());
  EXPECT_EQ(take_lines(), Texts{"WARNING Failed to fetch market details for nope: Market with slug 'nope' was not "
                                 "found on Razezozide."});
}

TEST_F(MetaService, CancellationPassesThroughAndStoresNothing) {
  FakeResponse slow = json("[]");
  // The answer is held back so that the search is still in flight when the task is cancelled.
  slow.delay = 30;
  server.route("GET", "/markets", slow);
  auto error = cancel_after_first_request(server, gw->get_market_by_slug("m"));
  // Each catch block on the way rethrows a cancellation. If `fetch_json` swallowed it, the lookup
  // would carry on with the direct address.
  EXPECT_TRUE(quillmoor::platform::is_cancellation(error));
  EXPECT_EQ(server.requests().size(), 1u);  // no fallback request after the cancel
  EXPECT_TRUE(gw->_market_cache.empty());

  testing_::FakeHttpServer events;
  cfg.ziva_meta_host = events.url("");
  FakeResponse slow_event = json("{}");
  slow_event.delay = 30;
  events.route("GET", "/events", slow_event);
  auto event_error = cancel_after_first_request(events, gw->get_event_details(Json("ev")));
  EXPECT_TRUE(quillmoor::platform::is_cancellation(event_error));
  EXPECT_EQ(events.requests().size(), 1u);
  // A cancelled lookup says nothing about the event, so an entry here would wrongly block the next
  // call for it.
  EXPECT_TRUE(gw->_event_failure_cache.empty());
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(MetaService, ClosedGatewayAsksNothing) {
  run(gw->close());
  // In both lookups a null client means no answer, not an error.
  EXPECT_FALSE(market_payload("m"));
  EXPECT_FALSE(event_payload(Json("ev")));
  EXPECT_EQ(server.requests().size(), 0u);
}

// Every request the gateway builds (metadata, prices, wallet data, the
// balance call) is bounded as a whole as well as by phase: a service that
// trickles its answer never pauses long enough for a phase to end it, and an
// alert waiting for the answer would wait for as long as it trickles.
TEST_F(MetaService, ARequestOfTheGatewayIsBoundedAsAWholeNotOnlyByPhase) {
  namespace detail = quillmoor::app::razezozide::detail;
  // The pauses of 0.01 are far shorter than the 0.3 timeout, so a limit on each single read would
  // not end the request.
  server.route("GET", "/endless", FakeResponse::text(std::string(100'000, 'x')).trickled(0.01));
  server.route("POST", "/endless", FakeResponse::text(std::string(100'000, 'x')).trickled(0.01));
  quillmoor::platform::net::HttpClient client;
  // Running over the whole limit surfaces as the same `ReadTimeout` type as a read that stalls.
  EXPECT_THROW(client.request_sync(detail::get_request(server.url("/endless"), 0.3)),
               quillmoor::platform::net::ReadTimeout);
  EXPECT_THROW(client.request_sync(detail::timed_request("POST", server.url("/endless"), 0.3)),
               quillmoor::platform::net::ReadTimeout);
  // One GET and one POST: a request that timed out is not sent again.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
