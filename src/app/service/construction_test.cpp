// Alert service construction: the user feed by the credentials, stored
// credentials, a fresh folder, the initial fields, the user feed built later,
// and no connection to any service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/credentials/credentials.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/order_executor.hpp"
#include "app/service/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "app/ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::value::parse_json;
using service_testing::failing_user_feed;
using state_testing::read_text;
using ::testing::ElementsAre;

// The two wallet keys differ, so a test can tell which of them ended up in the settings.
constexpr char WALLET_KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr char OTHER_KEY[] = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

class Construction : public service_testing::ServiceTest {};

// The cases follow _build_user_ws_manager. One empty credential is enough for a null feed, and the
// factory is not called. With all three set the factory runs; if it throws, the exception becomes
// one warning and a null feed.
TEST_F(Construction, UserFeedOnlyWithAllThreeCredentials) {
  struct Case {
    const char* name;
    const char* key;
    const char* secret;
    const char* passphrase;
    bool feed_fails;
    bool expect_feed;
    std::vector<std::string> warnings;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"none", "", "", "", false, false, {}},
      {"key empty", "", "s", "p", false, false, {}},
      {"secret empty", "k", "", "p", false, false, {}},
      {"passphrase empty", "k", "s", "", false, false, {}},
      {"all three", "k", "s", "p", false, true, {}},
      {"feed fails", "k", "s", "p", true, false,
       {"Failed to initialize UserWSManager with provided API credentials: bad feed address"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts before make_service, because the constructor itself builds the feed and
    // logs the warning.
    app::testing::NamedLogCapture logs({"app.service"});
    set_api_credentials(c.key, c.secret, c.passphrase);
    AlertService& s = make_service(c.feed_fails ? failing_user_feed("bad feed address") : nullptr);
    // The empty lists count too: a missing credential is a normal state and must not be reported
    // as a failure.
    EXPECT_EQ(logs.messages(30), c.warnings);
    ASSERT_NE(s.order_executor, nullptr);
    EXPECT_EQ(s.order_executor->_exec, s.executor);
    // The executor keeps its own pointer to the feed, so the constructor has to build the feed
    // first. Both pointers must agree, also when they are null.
    EXPECT_EQ(s.order_executor->_user_ws, s.user_ws_manager);
    // ASSERT, not EXPECT: a missing feed ends the test here instead of being dereferenced below.
    ASSERT_EQ(s.user_ws_manager != nullptr, c.expect_feed);
    // The expected address drops the last six characters, the length of "market", and appends
    // "user": a host ending in "/market" gives one ending in "/user".
    if (c.expect_feed) {
      // The user channel's address comes from the market channel's.
      EXPECT_EQ(s.user_ws_manager->ws_url, settings.ziva_ws_host.substr(0, settings.ziva_ws_host.size() - 6) + "user");
      EXPECT_EQ(s.user_ws_manager->api_key, "k");
      EXPECT_EQ(s.user_ws_manager->api_secret, "s");
      EXPECT_EQ(s.user_ws_manager->api_passphrase, "p");
    }
    // Construction goes on past a failing feed: the later fields are set.
    EXPECT_NE(s.copy_state, nullptr);
    EXPECT_NE(s.ai_model_health_state, nullptr);
  }
}

TEST_F(Construction, StoredCredentialsFillOnlyEmptySettings) {
  // The credentials are saved with a separate Settings object, so what later appears in the
  // fixture's settings came through the store.
  Settings saved;
  save_wallet_credentials(*store, saved, WALLET_KEY, FUNDER);
  save_telegram_credentials(*store, saved, "123:stored-token", Json::array({"42"}));
  save_ai_openrouter_credentials(*store, saved, "sk-or-v1-stored");

  // The start's one load: the environment's wallet key wins; the other
  // settings are empty.
  settings.ziva_private_key = OTHER_KEY;
  // Loading comes before make_service: the constructor does not load credentials, yet it reads the
  // API credentials from the settings to build the feed.
  load_stored_credentials(*store, settings);
  AlertService& s = make_service();
  EXPECT_EQ(settings.ziva_private_key, OTHER_KEY);
  EXPECT_EQ(settings.ziva_funder, FUNDER);
  EXPECT_EQ(settings.telegram_bot_token, "123:stored-token");
  EXPECT_EQ(settings.telegram_allowed_chat_ids, std::vector<std::string>{"42"});
  EXPECT_EQ(settings.ai_openrouter_api_key, "sk-or-v1-stored");
  // The service holds the settings themselves, so the gateway sees the same values.
  EXPECT_EQ(&s.settings, &settings);
  EXPECT_EQ(&s.executor->settings, &settings);

  // With the setting empty, the stored key is decrypted into it.
  service.reset();
  // The service that s refers to is gone, so s must not be used from here on.
  settings.ziva_private_key.reset();
  load_stored_credentials(*store, settings);
  EXPECT_EQ(settings.ziva_private_key, WALLET_KEY);

  // The service loads nothing again: an allow-list the start narrowed to
  // none stays none, and no stored chat is let back in.
  service.reset();
  // The store still holds chat 42, so a load inside the constructor would put it back and fail the
  // check below.
  settings.telegram_allowed_chat_ids.clear();
  make_service();
  EXPECT_TRUE(settings.telegram_allowed_chat_ids.empty());
}

TEST_F(Construction, FreshFolderWritesThreeEmptyStoresAndStartsWithInitialFields) {
  app::testing::NamedLogCapture logs({"app.service"});
  AlertService& s = make_service();

  // The files are compared as parsed JSON, so their spacing does not matter.
  const Json empty_state = parse_json(state_testing::kEmptyDocument);
  EXPECT_EQ(parse_json(read_text("data/copy_trading_state.json")), empty_state);
  EXPECT_EQ(parse_json(read_text("data/trading_history.json")), empty_state);
  EXPECT_EQ(parse_json(read_text(dir() / "userdata" / "ai_model_health.json")),
            parse_json(R"({"window_size": 100, "updated_at": null, "models": {}})"));
  // Nothing to migrate: no log written, no line logged.
  EXPECT_TRUE(store->get_meta("decision_log").is_null());
  // The migration logs its summary only if it renamed something. The capture spans the whole
  // constructor, so the startup audit and the restoring of watched orders must be quiet on an
  // empty store too.
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_EQ(s.state, store);
  EXPECT_EQ(s.ws_manager->ws_url, settings.ziva_ws_host);
  // The same object must be shared: a second manager would leave the gateway reading prices from a
  // feed the service does not hold.
  EXPECT_EQ(s.executor->_ws_price_provider, s.ws_manager);
  EXPECT_EQ(s.user_ws_manager, nullptr);
  EXPECT_FALSE(s.last_warning.has_value());
  EXPECT_TRUE(s.status()["last_warning"].is_null());
  EXPECT_EQ(s._telegram_notifier, nullptr);
  EXPECT_EQ(s._risk_controller, nullptr);
  EXPECT_TRUE(s._market_locks.empty());
  EXPECT_EQ(s.dust_cleanup_task, nullptr);
  // The pointers are equal, so opening a name again yields the store already open, not a second
  // copy of its data.
  EXPECT_EQ(s.copy_state, StrategyStateStore::open("copy_trading"));
  // The constructor also passes a label, left out here: the path alone finds the open store.
  EXPECT_EQ(s.history_state, StateStore::open(settings.trading_history_path));
  EXPECT_EQ(s._copy_state_store, s.copy_state);
  EXPECT_EQ(s._whale_state_store, nullptr);
  // record_decision keeps at most this many items in each list it writes to.
  EXPECT_EQ(s._decision_log_limit, 100);
  // A repeated whale-trading duplicate is dropped while less than 120 seconds have passed since
  // the last recorded one: after 119 it is dropped, after 120 it is recorded. A dropped repeat
  // does not restart the wait.
  EXPECT_EQ(s._decision_log_throttle_seconds, 120.0);
  EXPECT_TRUE(s._decision_log_last_seen.empty());
  EXPECT_EQ(s._ai_confluence_history_limit, 100);
  EXPECT_EQ(s._ai_confluence_dedupe_ttl_seconds, 86400.0);
  EXPECT_EQ(s._paper_price_refresh_ttl_seconds, 10.0);
  EXPECT_EQ(s._paper_prices_last_refreshed_at, 0.0);
  EXPECT_EQ(s._portfolio_status_cache_ttl_seconds, 2.0);
  EXPECT_EQ(s._portfolio_status_cached_at, 0.0);
  EXPECT_FALSE(s._portfolio_status_cache.has_value());
  EXPECT_EQ(s._portfolio_status_inflight, nullptr);
  EXPECT_TRUE(s._last_known_good_positions.empty());
  EXPECT_EQ(s._last_known_good_positions_at, 0.0);
  EXPECT_FALSE(s._positions_stale);
  EXPECT_EQ(s._market_icon_cache_ttl_seconds, 300.0);
  EXPECT_TRUE(s._market_icon_cache.empty());
  EXPECT_EQ(s._whale_side_flip_history_limit, 100);
}

TEST_F(Construction, UserFeedBuiltOnceTheCredentialsAreKnown) {
  struct Case {
    const char* name;
    bool credentials;
    bool feed_fails;
    bool built;
    std::vector<std::string> warnings;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"credentials derived after construction", true, false, true, {}},
      {"credentials still missing", false, false, false, {}},
      {"feed fails", true, true, false,
       {"Failed to initialize UserWSManager with provided API credentials: no channel"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service starts without credentials, so even the failing factory is only stored here and
    // first called by _ensure_user_ws_manager.
    set_api_credentials("", "", "");
    AlertService& s = make_service(c.feed_fails ? failing_user_feed("no channel") : nullptr);
    ASSERT_EQ(s.user_ws_manager, nullptr);
    // Capturing starts after construction, so the warnings compared below come from the later
    // attempt alone.
    app::testing::NamedLogCapture logs({"app.service"});
    if (c.credentials) set_api_credentials("k", "s", "p");
    // The result is true only when a new feed was put in place. With credentials missing or a
    // factory that throws, there is neither an old nor a new feed, and the call returns false
    // without changing anything.
    EXPECT_EQ(s._ensure_user_ws_manager(), c.built);
    EXPECT_EQ(logs.messages(30), c.warnings);
    EXPECT_EQ(s.user_ws_manager != nullptr, c.built);
    // _set_user_ws_manager updates both holders. Without that, the executor would keep the null
    // pointer it got at construction.
    EXPECT_EQ(s.order_executor->_user_ws, s.user_ws_manager);
    if (c.built) {
      auto first = s.user_ws_manager;
      EXPECT_EQ(first->api_key, "k");
      // False here means that nothing was built, not that no feed exists: the feed's credentials
      // still match the settings, so the call returns before building another.
      EXPECT_FALSE(s._ensure_user_ws_manager());  // one feed is enough
      EXPECT_EQ(s.user_ws_manager, first);
    }
  }
}

// Every configured service address gets a listener on 127.0.0.1; building
// the service and reading its status and runtime configuration reach none.
TEST_F(Construction, NoServiceIsCalledByConstructionStatusOrRuntimeConfig) {
  // The listeners live until the test body ends, so connections opened while the loop runs below
  // are counted as well.
  platform::testing::SilentServer order_book, metadata, wallet_data, websocket, relayer, rpc, models, telegram, news,
      releases;
  // The port is read back from each listener, so the test needs no fixed port numbers.
  auto base = [](const platform::testing::SilentServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); };
  service_testing::point_services_at(settings, base(order_book), "ws://127.0.0.1:" + std::to_string(websocket.port()));
  settings.ziva_meta_host = base(metadata);
  settings.ziva_data_host = base(wallet_data);
  settings.ziva_relayer_host = base(relayer);
  settings.pusd_rpc_endpoints = {base(rpc)};
  settings.openrouter_base_url = base(models);
  settings.telegram_api_base_url = base(telegram);
  settings.news_aggregator_base_url = base(news);
  settings.release_feed_url = base(releases);
  set_api_credentials("k", "s", "p");  // the user feed is built too

  AlertService& s = make_service();
  ASSERT_NE(s.user_ws_manager, nullptr);
  Json status = s.status();
  Json config = s.get_runtime_config();
  EXPECT_EQ(status["websocket_connected"], false);
  // This shows that the settings really point at the listeners; otherwise zero connections would
  // prove little.
  EXPECT_EQ(config["ziva_host"], base(order_book));
  // Let anything that was queued on the loop run.
  platform::run_until_complete([]() -> platform::Task<void> {
    // Each post lets handlers already queued run before this coroutine resumes. Repeating it gives
    // work that queues further work a turn too.
    for (int i = 0; i < 20; ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }());
  for (const auto* server :
       {&order_book, &metadata, &wallet_data, &websocket, &relayer, &rpc, &models, &telegram, &news, &releases})
    EXPECT_EQ(server->connections(), 0u);
}

}  // namespace
}  // namespace quillmoor::app
