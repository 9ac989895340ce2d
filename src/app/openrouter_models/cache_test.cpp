// The model list's download against a fake model-routing service, the cache
// file beside the state file, its freshness on the test clock, and the
// look-up of model ids.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/openrouter_models/openrouter_models.hpp"
#include "app/openrouter_models/test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/poll.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::openrouter_models {
namespace {

namespace fs = std::filesystem;
using platform::run_until_complete;
using platform::testing::FakeHttpServer;
using platform::testing::FakeResponse;
using platform::value::dump_json;
using platform::value::parse_json;
using state_testing::read_text;
using state_testing::write_text;
using testing::text;
using testing::Texts;

// The test clock starts at this second, and ages are written as offsets from it: NOW - 3599 is a
// cache one second short of an hour old.
constexpr double NOW = 1'700'000'000.0;
constexpr int WARNING = 30;
// Relative, like the "data/state.json" that SetUp opens, because the cache is expected in the
// state file's folder. The expected read and write warnings quote the path in exactly this
// spelling.
constexpr char CACHE[] = "data/openrouter_models_catalog.json";

// Three models; one name holds a letter outside ASCII.
constexpr char MODEL_LIST[] = R"json({"data": [
  {"id": "openai/gpt-5", "canonical_slug": "openai/gpt-5-2025-08-07", "name": "OpenAI: GPT-5",
   "supported_parameters": ["tools"], "pricing": {"prompt": "0.00000125", "web_search": "0.01"}},
  {"id": "meta/llama-x:free", "name": "Llama X (free)", "pricing": {"prompt": "0"}},
  {"id": "mistral/cafe", "name": "Mistral Caf\u00e9", "supported_parameters": ["tools", "web_search_options"]}
]})json";

// A stored index of one model, "v/m".
Json one_model_index() {
  // Only three members are stored; _normalize_model_capability derives the others when the file is
  // read. "v/m" does not occur in MODEL_LIST, so a look-up that finds it was answered from the
  // file, and one that misses it after a download shows that the live list took the file's place.
  return parse_json(R"({"v/m": {"id": "v/m", "name": "Stored", "supported_parameters": ["tools"]}})");
}

// The keys come out in iteration order, so comparing the result with a list checks the order of
// the members as well as their names.
Texts keys_of(const Json& object) {
  Texts out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A lookup that records whether it returned (rather than ended by an error).
platform::Task<void> look_up_into(std::shared_ptr<StateStore> store, bool* returned) {
  auto looking = get_model_capabilities(std::move(store), {"v/m"}, 5.0);
  // An error or a cancellation leaves the coroutine at this point, so the flag keeps the false its
  // caller gave it. The flag is written through a plain pointer and must outlive the task.
  co_await std::move(looking);
  *returned = true;
}

// Gives each test its own fake service, manual clock, log capture and state store. A typical test
// sets the service's answer with serve(), may place a cache file with write_cache(), then runs
// lookup() or refresh() to its end and inspects the result, the requests received, the warnings
// and the file.
class ModelCatalogCache : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The settings object outlives the fixture, so the old address is kept for TearDown to put
    // back; otherwise later code would go on asking a fake server that is gone with this test.
    old_base_ = settings().openrouter_base_url;
    // The first test expects the request target "/api/v1/models" from this base address, with a
    // single slash at its front.
    settings().openrouter_base_url = server.url("/");
    store = StateStore::open("data/state.json");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the store is let go while what the base class prepared
    // is still in place.
    store.reset();
    settings().openrouter_base_url = old_base_;
    StateTest::TearDown();
  }

  // May be called again within a test to change the answer for the requests that follow.
  void serve(FakeResponse response) { server.route("GET", "/api/v1/models", std::move(response)); }
  // Places a cache file of any age and content without going through _write_catalog_cache. The
  // text still comes from _catalog_cache_text, so its layout is the one the real writer produces.
  void write_cache(Json fetched_at, Json indexed) {
    Json payload = Json::object();
    payload["fetched_at"] = std::move(fetched_at);
    payload["indexed"] = std::move(indexed);
    write_text(CACHE, _catalog_cache_text(payload));
  }
  // Returns the records by requested id and the meta object. A failed download does not surface
  // here as an error: the answer falls back to what the cache holds and a warning is logged. The
  // time-out bounds the download as a whole.
  std::pair<Json, Json> lookup(std::vector<std::string> models, double timeout = 5.0) {
    return run_until_complete(get_model_capabilities(store, std::move(models), timeout));
  }
  // Unlike lookup(), this lets a failed download reach the caller as an exception. Its time-out
  // applies to the single phases of the exchange, not to its total length.
  Json refresh(double timeout = 5.0) { return run_until_complete(refresh_model_catalog(store, timeout)); }
  Texts warnings() const { return logs.messages(WARNING); }
  // The download warnings name the service by this address alone, without the path that was asked
  // for.
  std::string origin() const { return server.url(""); }

  // Declared before the override that refers to it, so it is built first and destroyed last.
  platform::testing::ManualClock clock{NOW};
  platform::testing::ClockOverride clock_override{clock};
  FakeHttpServer server;
  app::testing::NamedLogCapture logs{{"app.openrouter_models"}};
  std::shared_ptr<StateStore> store;

 private:
  std::string old_base_;
};

TEST_F(ModelCatalogCache, RefreshAsksPlainlyAndWritesTheIndexBesideTheStateFile) {
  serve(FakeResponse::json(MODEL_LIST));
  const Json payload = refresh();

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/models");
  // The list is asked for without credentials.
  EXPECT_FALSE(request.headers.get("Authorization").has_value());
  EXPECT_TRUE(request.body.empty());

  EXPECT_EQ(keys_of(payload), (Texts{"fetched_at", "indexed"}));
  EXPECT_EQ(payload["fetched_at"], NOW);
  ASSERT_TRUE(payload["indexed"].is_object());
  // Three models give four keys: the first has a canonical slug that differs from its id and is
  // listed under both, the slug right behind the id. The other two have no slug, so theirs falls
  // back to the id and adds no key.
  EXPECT_EQ(keys_of(payload["indexed"]),
            (Texts{"openai/gpt-5", "openai/gpt-5-2025-08-07", "meta/llama-x:free", "mistral/cafe"}));

  EXPECT_EQ(_catalog_cache_path(store.get()), fs::path(CACHE));
  EXPECT_EQ(_catalog_cache_path(nullptr), fs::path(CACHE));  // no store: the "data" folder
  ASSERT_TRUE(fs::is_regular_file(dir() / CACHE));
  const std::string file = read_text(CACHE);
  EXPECT_EQ(file, _catalog_cache_text(payload));
  // Read as unsigned char because a plain char may be signed; a byte of 0x80 or more would then be
  // negative and pass the comparison unnoticed.
  for (unsigned char c : file) ASSERT_LT(c, 0x80);
  EXPECT_NE(file.find(R"("name": "Mistral Caf\u00e9")"), std::string::npos);
  const auto read_back = _read_catalog_cache(store.get());
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ((*read_back)["indexed"]["mistral/cafe"]["name"], "Mistral Caf\u00e9");
  EXPECT_TRUE(warnings().empty());
}

// The cache lies in the data folder: its owner's alone, whatever the umask
// and whatever mode an older file had; a folder made for it is 0700.
TEST_F(ModelCatalogCache, CacheFileIsItsOwnersAloneWhateverTheUmask) {
  const Json payload = Json{{"fetched_at", NOW}, {"indexed", one_model_index()}};
  // With a umask of 0 the system takes no permission bits away, so the 0600 and 0700 below can
  // only come from the code that creates the file and the folder.
  platform::testing::UmaskGuard umask(0);
  _write_catalog_cache(store.get(), payload);
  EXPECT_EQ(fs::status(CACHE).permissions(), fs::perms(0600));
  write_text(CACHE, "old");
  // Merely rewriting an existing file would keep its mode. Starting from 0644 shows that the
  // second write narrows the permissions too.
  fs::permissions(CACHE, fs::perms(0644));
  _write_catalog_cache(store.get(), payload);
  EXPECT_EQ(fs::status(CACHE).permissions(), fs::perms(0600));
  EXPECT_EQ(read_text(CACHE), _catalog_cache_text(payload));

  // A store in another folder moves the cache with it. The umask is still 0, so a folder made with
  // the usual default mode would end up as 0777 here.
  auto elsewhere = StateStore::open("fresh/state.json");
  _write_catalog_cache(elsewhere.get(), payload);
  EXPECT_EQ(fs::status("fresh").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status("fresh/openrouter_models_catalog.json").permissions(), fs::perms(0600));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelCatalogCache, FileIsIndentedSortedAsciiAndReadsBackWithCrlf) {
  Json payload = Json::object();
  // A quarter is exact in binary, so the number has one short decimal form and the text can be
  // compared literally.
  payload["fetched_at"] = 1700000000.25;
  // The input gives the pricing members out of order, has an empty object among them, and uses a
  // name with one accented letter and one character that needs a surrogate pair in JSON. The price
  // "0" still counts as web search pricing, since only an absent, null or empty one does not.
  payload["indexed"] = _build_capability_index(parse_json(R"({"data": [{"id": "v/cafe", "name": "Caf\u00e9 \ud83d\ude00",
      "pricing": {"web_search": "0", "prompt": "1", "tiers": {}}}]})"))
                           .to_json();
  _write_catalog_cache(store.get(), payload);
  // The members are sorted at each level: to_json() starts with "id" and the input's pricing with
  // "web_search", yet here "canonical_slug" and "prompt" come first. The text ends in a newline.
  const std::string golden = R"({
  "fetched_at": 1700000000.25,
  "indexed": {
    "v/cafe": {
      "canonical_slug": "v/cafe",
      "catalog_group": "normal",
      "has_web_search_parameter": false,
      "has_web_search_pricing": true,
      "id": "v/cafe",
      "is_free": false,
      "name": "Caf\u00e9 \ud83d\ude00",
      "native_web_search_supported": false,
      "pricing": {
        "prompt": "1",
        "tiers": {},
        "web_search": "0"
      },
      "search_route_policy": "tool",
      "supported_parameters": [],
      "tool_calling_supported": false,
      "web_search_signal": "normal",
      "web_search_supported": true
    }
  }
}
)";
  EXPECT_EQ(read_text(CACHE), golden);

  std::string crlf;
  // Doubles each line end to CR LF. JSON counts both characters as white space between tokens, and
  // no string in the text holds a raw line break, so the content stays the same.
  for (char c : golden) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_text(CACHE, crlf);
  const auto read_back = _read_catalog_cache(store.get());
  ASSERT_TRUE(read_back.has_value());
  // Compared in canonical form because the two differ in member order: the file is sorted, while
  // the payload keeps the order of to_json().
  const auto canonical = [](const Json& j) { return dump_json(j, platform::value::DumpOptions::canonical()); };
  EXPECT_EQ(canonical(*read_back), canonical(payload));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelCatalogCache, FreshnessIsStrictlyUnderAnHour) {
  struct Case {
    const char* name;
    Json fetched_at;
    bool fresh;
  };
  // The age is the clock minus fetched_at. The text " 1699999000.5 " is read as a number despite
  // its blanks and is 999.5 s old. A future time gives a negative age and so counts as fresh,
  // which is why "inf" has to be refused separately: its age would be minus infinity, under any
  // limit.
  const Case cases[] = {
      {"3599 s old", NOW - 3599, true},
      {"3600 s old", NOW - 3600, false},
      {"a day old", NOW - 86400, false},
      {"3599.5 s old", NOW - 3599.5, true},
      {"whole number", static_cast<long long>(NOW) - 10, true},
      {"text holding a number", " 1699999000.5 ", true},
      {"in the future", NOW + 86400, true},
      {"text that is no number", "soon", false},
      {"infinite text", "inf", false},
      {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), false},
      {"true", true, false},
      {"null", nullptr, false},
      {"list", Json::array({NOW}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_cache_is_fresh(Json::object({{"fetched_at", c.fetched_at}, {"indexed", Json::object()}})), c.fresh);
  }
  // A payload without the time, or one that is no object at all, is simply not fresh and raises no
  // error.
  EXPECT_FALSE(_cache_is_fresh(Json::object({{"indexed", Json::object()}})));
  EXPECT_FALSE(_cache_is_fresh(Json::array({NOW})));
  EXPECT_FALSE(_cache_is_fresh(Json()));
}

TEST_F(ModelCatalogCache, FreshCacheAnswersWithoutDownloadUntilTheHourIsFull) {
  serve(FakeResponse::json(MODEL_LIST));
  // One second remains before the hour is full, so this look-up must be answered from the file
  // without touching the service.
  write_cache(NOW - 3599, one_model_index());
  auto [caps, meta] = lookup({"v/m"});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(meta["source"], "cache");
  EXPECT_EQ(meta["fetched_at"], NOW - 3599);
  ASSERT_TRUE(caps.contains("v/m"));
  EXPECT_EQ(caps["v/m"]["found"], true);
  EXPECT_EQ(caps["v/m"]["name"], "Stored");
  EXPECT_EQ(text(meta["model_catalog"]), R"({"free": [], "native": [], "normal": [{"id": "v/m", "name": "Stored"}]})");

  clock.set_time(NOW + 1);  // now exactly 3600 s old
  // The live list replaces the stored index instead of being merged into it: "v/m" was known a
  // moment ago and is now unknown, while "mistral/cafe" is found.
  auto [caps2, meta2] = lookup({"v/m", "mistral/cafe"});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(keys_of(meta2), (Texts{"source", "fetched_at", "model_catalog"}));
  EXPECT_EQ(meta2["source"], "live");
  EXPECT_EQ(meta2["fetched_at"], NOW + 1);
  EXPECT_EQ(caps2["v/m"]["support_status"], "unknown");
  EXPECT_EQ(caps2["mistral/cafe"]["support_status"], "supported");
  // Writing again what was read from the new file gives the same bytes, so the file is in the
  // writer's own form.
  EXPECT_EQ(read_text(CACHE), _catalog_cache_text(*_read_catalog_cache(store.get())));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelCatalogCache, NoFileAndNoServiceGiveUnknownRecordsAndOneWarning) {
  server.refuse_connections();
  // Four requested ids give three records. The answer is keyed by the id exactly as it was asked
  // for, so " v/a " keeps its own entry while the repeated "v/a" falls together with the first.
  // Inside both records the id is trimmed to "v/a".
  auto [caps, meta] = lookup({"v/a", " v/a ", "v/a", "openrouter/free"});
  EXPECT_EQ(keys_of(caps), (Texts{"v/a", " v/a ", "openrouter/free"}));
  for (const char* id : {"v/a", " v/a "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(caps[id]["id"], "v/a");
    EXPECT_EQ(caps[id]["found"], false);
    EXPECT_EQ(caps[id]["support_status"], "unknown");
    EXPECT_EQ(caps[id]["web_search_signal"], "not_found");
  }
  // This id is known without a catalog, so it is supported even when there is neither a file nor a
  // service.
  EXPECT_EQ(caps["openrouter/free"]["support_status"], "supported");
  EXPECT_EQ(text(meta),
            R"({"source": "stale_cache", "fetched_at": null, "model_catalog": {"free": [], "native": [], "normal": []}})");
  EXPECT_EQ(warnings(), (Texts{"Failed to refresh OpenRouter model catalog: Couldn't connect to server (" + origin() + ")"}));
  // A failed download must not leave an empty cache behind.
  EXPECT_FALSE(fs::exists(CACHE));
}

TEST_F(ModelCatalogCache, StaleCacheAnswersWhenTheDownloadFails) {
  serve(FakeResponse::text("down", 500));
  // Two hours old: too old to answer without a download, but still the best answer once the
  // download has failed.
  write_cache(NOW - 7200, one_model_index());
  auto [caps, meta] = lookup({"v/m"});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(meta["source"], "stale_cache");
  EXPECT_EQ(meta["fetched_at"], NOW - 7200);
  EXPECT_EQ(caps["v/m"]["found"], true);
  EXPECT_EQ(caps["v/m"]["support_status"], "supported");
  EXPECT_EQ(warnings(),
            (Texts{"Failed to refresh OpenRouter model catalog: Server error '500 Internal Server Error' for " + origin()}));
}

TEST_F(ModelCatalogCache, FailedDownloadsRaiseAndLeaveTheFileUntouched) {
  // The redirect's destination would serve a valid list. A client that followed it would succeed,
  // and the case would fail at the expected exception as well as in the path check at the end.
  server.route("GET", "/elsewhere", FakeResponse::json(MODEL_LIST));
  struct Case {
    const char* name;
    FakeResponse response;
    std::string warning;
    std::string or_warning = {};  // the other text a time-out may end with
  };
  FakeResponse stall;
  stall.stall = true;
  const std::string prefix = "Failed to refresh OpenRouter model catalog: ";
  const Case cases[] = {
      {"404", FakeResponse::text("missing", 404), prefix + "Client error '404 Not Found' for " + origin()},
      {"500", FakeResponse::text("down", 500), prefix + "Server error '500 Internal Server Error' for " + origin()},
      {"302", FakeResponse::redirect(server.url("/elsewhere")), prefix + "Redirect response '302 Found' for " + origin()},
      {"array", FakeResponse::json(R"([{"id": "v/m"}])"), prefix + "The model list is not a JSON object."},
      {"not JSON", FakeResponse::text("<html>busy</html>"), prefix + "JSON decode error"},
      // The pause and the look-up's whole deadline run out together: either may end it.
      {"stall", stall, prefix + "No data received in time (" + origin() + ")",
       prefix + "Timed out reading the response (" + origin() + ")"},
  };
  // The stale cache stays the same through the loop, so each case has something to fall back on
  // and any write by a failed download shows up as a changed file.
  write_cache(NOW - 7200, one_model_index());
  const std::string before = read_text(CACHE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.response);
    // Cleared before both calls, yet one warning is expected afterwards: refresh() reports its
    // failure by throwing and only the look-up logs it.
    logs.clear();
    // The short time-out matters for the stalling case, which has to wait it out in this call and
    // again in the look-up below.
    EXPECT_ANY_THROW(refresh(0.3));
    auto [caps, meta] = lookup({"v/m"}, 0.3);
    EXPECT_EQ(meta["source"], "stale_cache");
    EXPECT_EQ(caps["v/m"]["found"], true);
    ASSERT_EQ(warnings().size(), 1u);
    // or_warning is empty in the cases that have only one possible text, so a real message differs
    // from it and is compared with the expected warning.
    if (warnings()[0] != c.or_warning) {
      EXPECT_EQ(warnings()[0], c.warning);
    }
    EXPECT_EQ(read_text(CACHE), before);
  }
  // Redirects are not followed.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/v1/models");
}

// A look-up's download is what a buy's review waits for: a service that
// trickles its list is cut off by the deadline, though it never pauses
// long enough for a per-phase time-out. The hourly refresh, which nobody
// waits for, reads it to its end.
TEST_F(ModelCatalogCache, LookupDownloadHasADeadlineTheHourlyRefreshHasNone) {
  serve(FakeResponse::json(MODEL_LIST).trickled(0.002));
  auto [caps, meta] = lookup({"openai/gpt-5"}, 0.3);
  EXPECT_EQ(meta["source"], "stale_cache");
  EXPECT_EQ(caps["openai/gpt-5"]["support_status"], "unknown");
  EXPECT_EQ(warnings(),
            (Texts{"Failed to refresh OpenRouter model catalog: Timed out reading the response (" + origin() + ")"}));
  // The part received before the deadline is thrown away; nothing of it is written.
  EXPECT_FALSE(fs::exists(CACHE));

  // The same 0.3 as in the look-up, against the same slow answer, but here it limits each phase
  // separately and the whole list arrives.
  const Json payload = refresh(0.3);
  EXPECT_EQ(keys_of(payload["indexed"]),
            (Texts{"openai/gpt-5", "openai/gpt-5-2025-08-07", "meta/llama-x:free", "mistral/cafe"}));
  EXPECT_TRUE(fs::exists(CACHE));
}

TEST_F(ModelCatalogCache, FreshCacheWithAnEmptyIndexDownloads) {
  // Ten seconds old and so fresh by its time, but without a single model. Freshness alone does not
  // spare the download: the index must hold something too.
  write_cache(NOW - 10, Json::object());
  serve(FakeResponse::text("missing", 404));
  auto [caps, meta] = lookup({"v/m"});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(meta["source"], "cache");  // fresh, though nothing could be added
  EXPECT_EQ(meta["fetched_at"], NOW - 10);
  EXPECT_EQ(caps["v/m"]["support_status"], "unknown");

  // The failed attempt left the empty cache in place, so the next look-up asks again and now gets
  // the list.
  serve(FakeResponse::json(MODEL_LIST));
  // Asked for by its canonical slug, the model is found through the second key of the index, and
  // the record carries the real id. Its route is native because the id starts with "openai/" and
  // contains "gpt-5".
  auto [caps2, meta2] = lookup({"openai/gpt-5-2025-08-07"});
  EXPECT_EQ(meta2["source"], "live");
  EXPECT_EQ(caps2["openai/gpt-5-2025-08-07"]["id"], "openai/gpt-5");
  EXPECT_EQ(caps2["openai/gpt-5-2025-08-07"]["search_route_policy"], "native");
}

TEST_F(ModelCatalogCache, ListWithoutDataIsAnEmptySuccessAndTheNextLookupAsksAgain) {
  serve(FakeResponse::json(R"({"object": "list"})"));
  auto [caps, meta] = lookup({"v/m"});
  EXPECT_EQ(meta["source"], "live");
  EXPECT_EQ(meta["fetched_at"], NOW);
  // The time keeps its ".0", so a whole number of seconds is still written as a floating-point
  // number.
  EXPECT_EQ(read_text(CACHE), "{\n  \"fetched_at\": 1700000000.0,\n  \"indexed\": {}\n}\n");
  // The cache just written is fresh but its index is empty, so this look-up downloads again and
  // the count reaches two.
  lookup({"v/m"});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModelCatalogCache, FolderAtTheCachePathWarnsOnEveryReadAndWrite) {
  // A folder under the cache file's name makes both opening it for reading and replacing it fail,
  // whatever the permissions are.
  fs::create_directories(CACHE);
  serve(FakeResponse::json(MODEL_LIST));
  const std::string read_warning = "Failed to read OpenRouter model catalog cache from data/openrouter_models_catalog.json: "
                                   "[Errno 21] Is a directory: 'data/openrouter_models_catalog.json'";
  const std::string write_warning = "Failed to write OpenRouter model catalog cache to data/openrouter_models_catalog.json: "
                                    "[Errno 21] Is a directory: 'data/openrouter_models_catalog.json'";
  // Each round reads, fails, downloads, answers from the download and fails to write. As nothing
  // reached the disk, the second round repeats all of it, which gives four warnings and two
  // requests.
  for (int round = 0; round < 2; ++round) {
    auto [caps, meta] = lookup({"meta/llama-x:free"});
    EXPECT_EQ(meta["source"], "live");
    EXPECT_EQ(caps["meta/llama-x:free"]["found"], true);
    EXPECT_EQ(caps["meta/llama-x:free"]["catalog_group"], "free");
  }
  EXPECT_EQ(warnings(), (Texts{read_warning, write_warning, read_warning, write_warning}));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ModelCatalogCache, UnusableCacheFilesCountAsNoCache) {
  struct Case {
    const char* name;
    std::string file;
    std::string warning;  // "": none
    std::uintmax_t grown_to = 0;  // the file made this long (sparse), unread
  };
  const std::string from = "Failed to read OpenRouter model catalog cache from data/openrouter_models_catalog.json: ";
  // The positions in the messages follow from the texts: {"fetched_at": with its blank is 15
  // characters, so the missing value is at char 15, column 16. In the next case the opening quote
  // takes char 15 and the bad byte is char 16, column 17. An array is valid JSON and is passed
  // over without a warning. The hand-edited file is only five seconds old, yet its one bad record
  // costs the whole cache.
  const Case cases[] = {
      {"not JSON", "{\"fetched_at\": ", from + "Expecting value: line 1 column 16 (char 15)"},
      {"not UTF-8", "{\"fetched_at\": \"\xff\"}", from + "Invalid UTF-8 byte: line 1 column 17 (char 16)"},
      {"no object", "[1, 2]", ""},
      // A hand-edited record the normalisation refuses: refreshed, never failing the look-up.
      {"hand-edited record",
       dump_json(Json::object({{"fetched_at", NOW - 5},
                               {"indexed", parse_json(R"({"v/m": {"id": "v/m", "supported_parameters": 5}})")}})),
       from + "supported_parameters is not a list: 5"},
      {"larger than any cache", "{}", from + "the file holds more than 16777216 bytes, more than the cache ever holds",
       (std::uintmax_t{16} << 20) + 1},
  };
  serve(FakeResponse::json(MODEL_LIST));
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before ended with a good cache written by its download; this replaces it, so each
    // case starts from its own file.
    write_text(CACHE, c.file);
    // Grown to 16777217 bytes, one more than the limit named in the warning. The text "{}" at its
    // start would be harmless by itself; the size decides.
    if (c.grown_to) fs::resize_file(CACHE, c.grown_to);
    logs.clear();
    auto [caps, meta] = lookup({"openai/gpt-5"});
    // The server counts requests over the whole loop, so each round must add exactly one.
    EXPECT_EQ(server.requests().size(), ++requests);
    EXPECT_EQ(meta["source"], "live");
    EXPECT_EQ(caps["openai/gpt-5"]["found"], true);
    EXPECT_EQ(warnings(), c.warning.empty() ? Texts{} : Texts{c.warning});
  }
}

TEST_F(ModelCatalogCache, LookupRecordsForEmptyPseudoAndUnknownIds) {
  struct Case {
    const char* id;
    const char* record;
  };
  // The records list the members of to_json() in their order, followed by "found" and
  // "support_status". Blanks around an id are dropped but its letter case is kept: ":FREE" still
  // counts as free, whereas "OpenRouter/Auto" does not match the pseudo-model "openrouter/auto"
  // and stays unknown.
  const Case cases[] = {
      {"  ",
       R"({"id": "", "canonical_slug": "", "name": "", "is_free": false, "catalog_group": "empty", )"
       R"("supported_parameters": [], "tool_calling_supported": false, "web_search_supported": false, )"
       R"("native_web_search_supported": false, "has_web_search_parameter": false, "has_web_search_pricing": false, )"
       R"("search_route_policy": "none", "web_search_signal": "empty_model", "pricing": {}, "found": false, )"
       R"("support_status": "empty"})"},
      {" openrouter/free",
       R"({"id": "openrouter/free", "canonical_slug": "openrouter/free", "name": "OpenRouter: Free Auto", )"
       R"("is_free": true, "catalog_group": "free", "supported_parameters": [], "tool_calling_supported": true, )"
       R"("web_search_supported": true, "native_web_search_supported": false, "has_web_search_parameter": false, )"
       R"("has_web_search_pricing": false, "search_route_policy": "tool", "web_search_signal": "free", "pricing": {}, )"
       R"("found": true, "support_status": "supported"})"},
      {"openrouter/auto",
       R"({"id": "openrouter/auto", "canonical_slug": "openrouter/auto", "name": "OpenRouter: Auto", )"
       R"("is_free": false, "catalog_group": "normal", "supported_parameters": [], "tool_calling_supported": true, )"
       R"("web_search_supported": true, "native_web_search_supported": false, "has_web_search_parameter": false, )"
       R"("has_web_search_pricing": false, "search_route_policy": "tool", "web_search_signal": "normal", "pricing": {}, )"
       R"("found": true, "support_status": "supported"})"},
      {"vendor/x:FREE ",
       R"({"id": "vendor/x:FREE", "canonical_slug": "vendor/x:FREE", "name": "vendor/x:FREE", "is_free": true, )"
       R"("catalog_group": "free", "supported_parameters": [], "tool_calling_supported": true, )"
       R"("web_search_supported": true, "native_web_search_supported": false, "has_web_search_parameter": false, )"
       R"("has_web_search_pricing": false, "search_route_policy": "tool", "web_search_signal": "not_found", )"
       R"("pricing": {}, "found": false, "support_status": "unknown"})"},
      {"OpenRouter/Auto",
       R"({"id": "OpenRouter/Auto", "canonical_slug": "OpenRouter/Auto", "name": "OpenRouter/Auto", "is_free": false, )"
       R"("catalog_group": "normal", "supported_parameters": [], "tool_calling_supported": true, )"
       R"("web_search_supported": true, "native_web_search_supported": false, "has_web_search_parameter": false, )"
       R"("has_web_search_pricing": false, "search_route_policy": "tool", "web_search_signal": "not_found", )"
       R"("pricing": {}, "found": false, "support_status": "unknown"})"},
  };
  const CapabilityIndex empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(text(_lookup_capability(empty, c.id)), c.record);
  }
  // A record of the catalog wins over the pseudo-model's.
  const auto index = _build_capability_index(
      parse_json(R"({"data": [{"id": "openrouter/free", "name": "Listed router", "pricing": {"web_search": "0"}}]})"));
  // The listed name and the web search pricing, which the built-in record lacks, show which of the
  // two was used.
  const Json listed = _lookup_capability(index, "openrouter/free");
  EXPECT_EQ(listed["name"], "Listed router");
  EXPECT_EQ(listed["has_web_search_pricing"], true);
  EXPECT_EQ(listed["found"], true);
  EXPECT_EQ(listed["support_status"], "supported");
}

TEST_F(ModelCatalogCache, CancelledLookupEndsWithoutAnswerOrWarning) {
  // The service accepts the request and keeps it open, so the look-up is still waiting when it is
  // cancelled.
  serve(FakeResponse::hold());
  bool returned = false;
  platform::TaskRegistry tasks;
  tasks.spawn("lookup", look_up_into(store, &returned));
  // The server and the registry come in as arguments because a coroutine's frame keeps its
  // parameters but not the captures of the lambda that started it.
  run_until_complete([](FakeHttpServer* peer, platform::TaskRegistry* t) -> platform::Task<void> {
    // Waits until the request has reached the server. Cancelling earlier could end the task before
    // its download began, and the test would show nothing about a download in progress.
    auto holding = platform::testing::poll_until([peer] { return peer->held().size() == 1; });
    EXPECT_TRUE(co_await std::move(holding));
    t->cancel("lookup");
    // The limit turns a look-up that ignores its cancellation into a failed expectation instead of
    // a test that hangs.
    auto ending = t->wait_all(std::chrono::seconds(5));
    EXPECT_TRUE(co_await std::move(ending));
  }(&server, &tasks));
  // The fake must not end with a request still held.
  server.refuse_connections();
  // Cancellation is not handled like a failed download, which would have returned a stale answer
  // and logged a warning.
  EXPECT_FALSE(returned);
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(fs::exists(CACHE));
}

}  // namespace
}  // namespace quillmoor::app::openrouter_models
