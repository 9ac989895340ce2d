// The credential routes over the server, with the real vault, the order-book
// fake for the derivation and the user-feed fake for the feed it allows.
#include "app/routes/credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/credentials/credentials.hpp"
#include "app/credentials/test_util.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/routes/test_util.hpp"
#include "app/service/pipeline_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "app/user_ws_manager.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/client.hpp"
#include "clob_client/testing/clob_fixture.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/testing/fake_ws_server.hpp"

namespace quillmoor::app::routes::credentials {
namespace {

using credentials_testing::ADDRESS;
using credentials_testing::FUNDER;
using credentials_testing::KEY;
using clob_client::testing::OTHER_KEY;
using routes_testing::dump_json;
using routes_testing::parse_json;
using routes_testing::Reply;
using service_testing::keys_of;
namespace endpoints = clob_client::endpoints;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A key file as the program writes one: its owner's alone.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class CredentialRoutes : public routes_testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    settings.ziva_host = clob.url() + "/";
    settings.ziva_ws_host = ws.url("/ws/market");
    serve();
  }
  Reply save_wallet(const std::string& key, const std::string& funder) {
    return post("/wallet-credentials", dump_json(Json{{"ziva_private_key", key}, {"ziva_funder", funder}}));
  }
  Reply narrow_chats_to_111() {
    return post("/telegram-credentials",
                R"({"telegram_bot_token": "123:SECRET-bot", "telegram_allowed_chat_ids": "111"})");
  }
  // How a route refuses while no temporary file of the state can be made:
  // the file and its last error (the writer tries again meanwhile, each time
  // with a temporary file of another name, so only the start is fixed).
  void expect_refused_as_unsaved(const Reply& reply) const {
    const std::string refusal = "State cannot be saved: " + (dir() / "data" / "state.runtime.json").string() +
                                ": [Errno 13] Permission denied: 'data/state.runtime.json.";
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.detail().get<std::string>().rfind(refusal, 0), 0u) << reply.body;
  }

  clob_client::testing::FakeClob clob;
  platform::testing::FakeWebSocketServer ws;
};

TEST_F(CredentialRoutes, WalletStatusNeverAsksTheExchangeInDryRunAndReportsAFailedBalanceLive) {
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  Reply dry = get("/wallet-credentials/status");
  ASSERT_EQ(dry.status, 200);
  const Json status = dry.json();
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"has_saved", "has_private_key", "has_funder", "connected", "error",
                                                       "wallet", "derived_wallet", "wallet_type", "proxy_wallet_only"}));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["derived_wallet"], ADDRESS);
  EXPECT_EQ(status["wallet_type"], "proxy");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_TRUE(clob.requests().empty());
  EXPECT_EQ(dry.body.find(std::string(KEY).substr(2)), std::string::npos);

  // Live, with neither API credentials nor a reachable chain: the read fails.
  settings.dry_run = false;
  const Json live = get("/wallet-credentials/status").json();
  EXPECT_EQ(live["connected"], false);
  ASSERT_TRUE(live["error"].is_string());
  EXPECT_FALSE(live["error"].get<std::string>().empty());
  Json rest = live;
  rest["connected"] = true;
  rest["error"] = nullptr;
  EXPECT_EQ(rest, status);
}

TEST_F(CredentialRoutes, SavingAWalletDerivesApiCredentialsAndStartsTheUserFeed) {
  // Both blank: cleared, nothing derived.
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  Reply cleared = save_wallet("  ", " ");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true,"wallet":"","generated":false})");
  EXPECT_EQ(dump_json(store->get_meta("wallet_credentials")), "{}");
  EXPECT_EQ(settings.ziva_private_key.value_or(""), "");

  // A funder without key: refused whole, by the vault.
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  const Json stored = store->get_meta("wallet_credentials");
  Reply refused = save_wallet("", FUNDER);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"detail":"Private key is required."})");
  EXPECT_EQ(store->get_meta("wallet_credentials"), stored);
  EXPECT_EQ(settings.ziva_private_key, std::optional<std::string>(KEY));

  // A key without funder: stored, derivation skipped.
  Reply keyonly = save_wallet(KEY, "");
  EXPECT_EQ(keyonly.body, R"({"ok":true,"wallet":"","generated":false})");
  EXPECT_TRUE(store->get_meta("wallet_credentials")["ziva_private_key_encrypted"].is_string());
  EXPECT_TRUE(clob.requests().empty());
  EXPECT_EQ(routed().user_ws_manager, nullptr);

  // Key and funder (blanks trimmed): one derivation, then the user feed subscribes with what it gave.
  Reply saved = save_wallet(std::string(" ") + KEY + " ", std::string(FUNDER) + "\t");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, std::string(R"({"ok":true,"wallet":")") + FUNDER + R"(","generated":true})");
  EXPECT_EQ(clob.count("POST", endpoints::CREATE_API_KEY), 1u);
  for (const auto& r : clob.requests()) EXPECT_EQ(r.status, 200) << r.target;  // level-1 headers accepted
  const auto issued = clob.issue_creds(ADDRESS);
  EXPECT_EQ(settings.ziva_api_key, std::optional<std::string>(issued.api_key.get()));

  ASSERT_NE(routed().user_ws_manager, nullptr);
  platform::run_until_complete(state_testing::wait_until([this] { return !ws.received().empty(); }));
  ASSERT_FALSE(ws.received().empty());
  EXPECT_EQ(ws.targets(), std::vector<std::string>{"/ws/user"});
  const Json subscribe = parse_json(ws.received()[0]);
  EXPECT_EQ(subscribe["auth"]["apiKey"], issued.api_key.get());
  EXPECT_EQ(subscribe["type"], "user");
  for (const std::string& secret : {std::string(issued.api_secret.get()), std::string(issued.api_passphrase.get())})
    EXPECT_EQ(saved.body.find(secret), std::string::npos);

  // Fields must be present JSON strings.
  EXPECT_EQ(post("/wallet-credentials", R"({"ziva_private_key": null, "ziva_funder": ""})").status, 422);
  EXPECT_EQ(post("/wallet-credentials", R"({"ziva_funder": ""})").status, 422);
  EXPECT_EQ(post("/wallet-credentials").status, 422);
}

TEST_F(CredentialRoutes, AClearedWalletPlacesNothingAndTheNextWalletSignsTheNextOrder) {
  using clob_client::testing::CONDITION;
  using clob_client::testing::NO;
  using clob_client::testing::YES;
  settings.ziva_host = clob.url();
  settings.dry_run = false;
  settings.fill_timeout_seconds = 30;
  clob.add_market({.condition_id = CONDITION, .token_ids = {YES, NO}});
  clob.set_book(YES, {{"0.45", "1000"}}, {{"0.50", "1000"}});
  serve_markets({parse_json(R"({"slug": "rain-tomorrow", "question": "Rain tomorrow?", "outcomes": ["Yes", "No"],
                               "clobTokenIds": [")" + std::string(YES) + R"(", ")" + NO + R"("]})")});
  const std::string other_address = clob_client::ClobClient(clob.url(), clob_client::POLYGON, OTHER_KEY).get_address();

  // A webhook buy; an order the exchange takes is confirmed on the user feed.
  auto buy = [&](const std::string& source_id) {
    const std::size_t posts_before = clob.count("POST", endpoints::POST_ORDER);
    std::optional<ExecutionResult> result;
    auto ordering = [&]() -> platform::Task<void> {
      auto processing = routed().process_alert(QuillmoorAlert::build(
          {.source = "webhook", .source_id = source_id, .market_slug = "rain-tomorrow",
           .outcome = OutcomeSide("YES"), .trade_side = TradeSide::buy, .usd_size = 2.0}));
      result = co_await std::move(processing);
    };
    // Sent again until the order is confirmed: a feed that has just been
    // rebuilt may still be connecting.
    auto confirming = [&]() -> platform::Task<void> {
      while (!result) {
        const auto posts = clob.requests_to("POST", endpoints::POST_ORDER);
        if (posts.size() > posts_before && posts.back().status == 200)
          ws.send_all(platform::testing::WsAction::text(R"({"event_type": "order", "id": ")" +
                                                        parse_json(posts.back().answer)["orderID"].get<std::string>() +
                                                        R"(", "status": "MATCHED"})"));
        co_await platform::real_sleep_for(std::chrono::milliseconds(5));
      }
    };
    std::vector<platform::Task<void>> tasks;
    tasks.push_back(ordering());
    tasks.push_back(confirming());
    service_testing::run_together(std::move(tasks));
    return result.value_or(ExecutionResult{false, "no answer"});
  };
  auto feed_key = [&] { return routed().user_ws_manager ? routed().user_ws_manager->api_key : std::string(); };

  // The first wallet trades, and its client is kept.
  ASSERT_EQ(save_wallet(KEY, FUNDER).status, 200);
  ASSERT_TRUE(buy("h1").accepted);
  ASSERT_EQ(clob.accepted_orders().size(), 1u);
  EXPECT_EQ(clob.accepted_orders()[0]["signer"], ADDRESS);
  EXPECT_EQ(feed_key(), clob.issue_creds(ADDRESS).api_key.get());

  // Cleared: the user feed stops, and the next buy is refused before any
  // request reaches the exchange.
  const std::shared_ptr<UserWSManager> first_feed = routed().user_ws_manager;
  ASSERT_EQ(save_wallet("", "").status, 200);
  EXPECT_EQ(routed().user_ws_manager, nullptr);
  EXPECT_FALSE(first_feed->running());
  EXPECT_FALSE(settings.ziva_api_key);
  clob.clear_requests();
  const ExecutionResult refused = buy("h2");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, "Order execution failed: ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
  EXPECT_TRUE(clob.requests().empty());

  // Another wallet: its own API credentials, feed and signature.
  ASSERT_EQ(save_wallet(OTHER_KEY, FUNDER).status, 200);
  EXPECT_EQ(feed_key(), clob.issue_creds(other_address).api_key.get());
  ASSERT_TRUE(buy("h3").accepted);
  ASSERT_EQ(clob.accepted_orders().size(), 2u);
  EXPECT_EQ(clob.accepted_orders()[1]["signer"], other_address);

  // Back to the first wallet while the feed runs: the running feed is
  // replaced by one with the first wallet's credentials.
  const std::shared_ptr<UserWSManager> other_feed = routed().user_ws_manager;
  ASSERT_TRUE(other_feed && other_feed->running());
  ASSERT_EQ(save_wallet(KEY, FUNDER).status, 200);
  EXPECT_FALSE(other_feed->running());
  EXPECT_EQ(feed_key(), clob.issue_creds(ADDRESS).api_key.get());
  ASSERT_TRUE(routed().user_ws_manager->running());
  ASSERT_TRUE(buy("h4").accepted);
  EXPECT_EQ(clob.accepted_orders().back()["signer"], ADDRESS);
}

TEST_F(CredentialRoutes, TelegramTokenAndChatIdsAreTrimmedAndStoredWithoutShowingTheToken) {
  struct Case {
    const char* name;
    std::string body;
    bool has_token;
    const char* chat_ids;
  };
  const std::vector<Case> cases = {
      {"text ids", R"({"telegram_bot_token": " 123:SECRET-bot ", "telegram_allowed_chat_ids": " 1, ,-100 "})", true,
       R"(["1", "-100"])"},
      {"list ids", R"({"telegram_bot_token": "123:SECRET-bot", "telegram_allowed_chat_ids": [42, " ", "-100"]})",
       true, R"(["42", "-100"])"},
      {"ids of another kind", R"({"telegram_bot_token": "123:SECRET-bot", "telegram_allowed_chat_ids": 5})", true,
       "[]"},
      {"no token clears the ids too", R"({"telegram_allowed_chat_ids": "1,2"})", false, "[]"},
      {"false-like token", R"({"telegram_bot_token": 0, "telegram_allowed_chat_ids": ["1"]})", false, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply saved = post("/telegram-credentials", c.body);
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"ok":true})");
    Reply status = get("/telegram-credentials/status");
    const Json s = status.json();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"has_saved", "has_token", "chat_ids", "connected", "error"}));
    EXPECT_EQ(s["has_token"], c.has_token);
    EXPECT_EQ(s["connected"], c.has_token);
    EXPECT_EQ(dump_json(s["chat_ids"]), c.chat_ids);
    EXPECT_EQ(settings.telegram_bot_token.value_or("") == "123:SECRET-bot", c.has_token);
    EXPECT_EQ(status.body.find("SECRET"), std::string::npos);
  }

  // A body that is no JSON object: 422 as on every route, nothing stored.
  const Json before = store->get_meta("telegram_credentials");
  for (const char* body : {"[]", "not json", ""}) {
    EXPECT_EQ(post("/telegram-credentials", std::string(body)).status, 422) << body;
    EXPECT_EQ(store->get_meta("telegram_credentials"), before);
  }
}

// A start with the stored credentials but another or no credentials.key: the
// start makes no key, says why nothing could be read, and the statuses show
// no token and the cause instead of "connected"; the key put back, the stored
// credentials are read again.
TEST_F(CredentialRoutes, StoredCredentialsThatCannotBeReadAreNotConnected) {
  const std::filesystem::path key_file = dir() / "userdata" / "credentials.key";
  const std::string missing = "The credentials key file " + key_file.string() +
                              " is missing: the stored credentials cannot be read until it is put back.";
  struct Case {
    const char* name;
    bool key_lost;  // else another key stands in its place
    std::string cause;
    std::string error_after;  // the status error, after "The stored <secret> cannot be read"
  };
  const std::vector<Case> cases = {
      {"another key", false, "Invalid Fernet token.", " with this credentials.key: Invalid Fernet token."},
      {"key lost", true, missing, ": " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key: the records of the case before are cleared first (a key
    // file that stored tokens need is never made anew).
    save_wallet_credentials(*store, settings, "", "");
    save_telegram_credentials(*store, settings, "");
    std::filesystem::remove(key_file);
    save_wallet_credentials(*store, settings, KEY, FUNDER);
    save_telegram_credentials(*store, settings, "123:SECRET-bot", parse_json(R"(["1"])"));
    const std::string key = read_text(key_file);

    // The next start: the settings hold no credential; the key is gone or another.
    settings.ziva_private_key.reset();
    settings.ziva_funder.reset();
    settings.telegram_bot_token.reset();
    settings.telegram_allowed_chat_ids.clear();
    std::filesystem::remove(key_file);
    if (!c.key_lost) write_text(key_file, Fernet::generate_key() + "\n");
    testing::NamedLogCapture logs({"app.credentials"});
    EXPECT_TRUE(load_wallet_credentials(*store, settings));  // the funder alone
    EXPECT_FALSE(load_telegram_credentials(*store, settings));
    EXPECT_EQ(logs.messages(30), (std::vector<std::string>{
                                     "Failed to decrypt ZIVA_PRIVATE_KEY from state.json: " + c.cause,
                                     "Failed to decrypt TELEGRAM_BOT_TOKEN from state.json: " + c.cause}));

    const Reply telegram = get("/telegram-credentials/status");
    EXPECT_EQ(telegram.json(), (Json{{"has_saved", true},
                                     {"has_token", false},
                                     {"chat_ids", Json::array({"1"})},
                                     {"connected", false},
                                     {"error", "The stored Telegram bot token cannot be read" + c.error_after}}));
    const Json wallet = get("/wallet-credentials/status").json();
    EXPECT_EQ(wallet["has_saved"], true);
    EXPECT_EQ(wallet["derived_wallet"], nullptr);
    EXPECT_EQ(wallet["connected"], false);
    EXPECT_EQ(wallet["error"], "The stored wallet private key cannot be read" + c.error_after);
    EXPECT_EQ(std::filesystem::exists(key_file), !c.key_lost);  // reading made no key
    EXPECT_EQ(telegram.body.find("SECRET"), std::string::npos);

    // The key put back: the statuses say so, and a load reads the token.
    write_text(key_file, key);
    const Json back = get("/telegram-credentials/status").json();
    EXPECT_EQ(back["has_token"], true);
    EXPECT_EQ(back["connected"], true);
    EXPECT_EQ(back["error"], nullptr);
    EXPECT_EQ(get("/wallet-credentials/status").json()["error"], nullptr);
    EXPECT_TRUE(load_telegram_credentials(*store, settings));
    EXPECT_EQ(settings.telegram_bot_token, "123:SECRET-bot");
  }
}

// What a credential route stores has its shape: a funder that is no address,
// a key that is not 32 bytes of hexadecimal text (or no key at all), a chat
// id that is no whole number are refused with 400 naming the field, and
// nothing is stored or put into the settings.
TEST_F(CredentialRoutes, ACredentialOfTheWrongShapeIsRefusedNamingTheFieldAndNothingChanges) {
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  save_telegram_credentials(*store, settings, "123:SECRET-bot", parse_json(R"(["1"])"));
  const Json stored = store->_read();
  const Settings before = settings;
  const std::string not_hex =
      "ziva_private_key: the key is not 32 bytes of hexadecimal text (64 digits, with or without \"0x\").";
  struct Case {
    const char* name;
    const char* path;
    Json body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a funder that is no address", "/wallet-credentials",
       {{"ziva_private_key", KEY}, {"ziva_funder", "not-an-address"}},
       "ziva_funder: 'not-an-address' is not a wallet address (\"0x\" and 40 hexadecimal digits)."},
      {"a funder one digit short", "/wallet-credentials",
       {{"ziva_private_key", KEY}, {"ziva_funder", std::string(FUNDER).substr(0, 41)}},
       "ziva_funder: '" + std::string(FUNDER).substr(0, 41) +
           "' is not a wallet address (\"0x\" and 40 hexadecimal digits)."},
      {"a key of 31 bytes", "/wallet-credentials",
       {{"ziva_private_key", std::string(KEY).substr(0, 64)}, {"ziva_funder", FUNDER}}, not_hex},
      {"a key that is no hexadecimal text", "/wallet-credentials",
       {{"ziva_private_key", "0x" + std::string(64, 'z')}, {"ziva_funder", FUNDER}}, not_hex},
      {"a key of zero", "/wallet-credentials",
       {{"ziva_private_key", std::string(64, '0')}, {"ziva_funder", FUNDER}},
       "ziva_private_key: the key is no secp256k1 key (it is zero, or not below the group order)."},
      {"chat ids as text, one of them a word", "/telegram-credentials",
       {{"telegram_bot_token", "123:SECRET-other"}, {"telegram_allowed_chat_ids", "abc,111"}},
       "telegram_allowed_chat_ids: item 1 ('abc') is not a chat id (a whole number, with a minus sign for a "
       "group)."},
      {"a chat id with a fraction, by its place in the list", "/telegram-credentials",
       {{"telegram_bot_token", "123:SECRET-other"}, {"telegram_allowed_chat_ids", Json::array({"7", " ", 7.5})}},
       "telegram_allowed_chat_ids: item 3 (7.5) is not a chat id (a whole number, with a minus sign for a group)."},
      {"a flag for a chat id", "/telegram-credentials",
       {{"telegram_bot_token", "123:SECRET-other"}, {"telegram_allowed_chat_ids", Json::array({true})}},
       "telegram_allowed_chat_ids: item 1 (True) is not a chat id (a whole number, with a minus sign for a group)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply refused = post(c.path, dump_json(c.body));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(), c.detail);
    EXPECT_EQ(refused.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(store->_read(), stored);
    EXPECT_EQ(settings.ziva_private_key, before.ziva_private_key);
    EXPECT_EQ(settings.ziva_funder, before.ziva_funder);
    EXPECT_EQ(settings.telegram_bot_token, before.telegram_bot_token);
    EXPECT_EQ(settings.telegram_allowed_chat_ids, before.telegram_allowed_chat_ids);
  }
  // A group's negative id, a key without "0x" and a funder with "0X" are what
  // they should be.
  EXPECT_EQ(post("/telegram-credentials", R"({"telegram_bot_token": "123:SECRET-bot", "telegram_allowed_chat_ids": )"
                                          R"([-1001234, "42"]})")
                .status,
            200);
  EXPECT_EQ(settings.telegram_allowed_chat_ids, (std::vector<std::string>{"-1001234", "42"}));
  EXPECT_EQ(save_wallet(std::string(KEY).substr(2), FUNDER).status, 200);
  const std::string upper_prefix = "0X" + std::string(FUNDER).substr(2);
  EXPECT_EQ(save_wallet(KEY, upper_prefix).status, 200);
  EXPECT_EQ(settings.ziva_funder, upper_prefix);
}

// While a state file cannot be written, neither credential route changes
// anything: both answer 503 with the state's refusal, the settings keep the
// values in force and the next start reads what was there before. A key
// file that cannot be written is a 503 naming the file and the error.
TEST_F(CredentialRoutes, ACredentialChangeThatCannotBeKeptIsRefusedWith503AndChangesNothing) {
  const std::filesystem::path key_file = dir() / "userdata" / "credentials.key";
  // No key file yet, and none can be made: the folder refuses its mode.
  credentials_testing::set_chmod_hook([](const std::filesystem::path&) { return false; });
  Reply no_key_file = save_wallet(KEY, FUNDER);
  credentials_testing::set_chmod_hook(nullptr);
  EXPECT_EQ(no_key_file.status, 503);
  EXPECT_EQ(no_key_file.detail(), "Credentials cannot be saved: " + key_file.string() + ": Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_EQ(store->get_meta("wallet_credentials"), nullptr);
  EXPECT_FALSE(settings.ziva_private_key.has_value());

  // Saved while the files could be written (outside the loop: on disk at once).
  save_telegram_credentials(*store, settings, "123:SECRET-bot", parse_json(R"(["111", "222"])"));
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  const Json stored = store->_read();

  state_testing::FakeFileSystem files;
  files.fail_next_opens = 1 << 20;  // no temporary file can be made: every write fails at once
  EXPECT_ANY_THROW(store->set_meta("probe", 1));
  expect_refused_as_unsaved(narrow_chats_to_111());
  expect_refused_as_unsaved(save_wallet(std::string(OTHER_KEY), FUNDER));
  EXPECT_EQ(settings.telegram_allowed_chat_ids, (std::vector<std::string>{"111", "222"}));
  EXPECT_EQ(settings.ziva_private_key, std::optional<std::string>(KEY));
  Json now = store->_read();
  now["meta"].erase("probe");
  EXPECT_EQ(now, stored);
  EXPECT_EQ(get("/telegram-credentials/status").json()["chat_ids"], Json::array({"111", "222"}));

  // Writable again, the next start finds what the routes last answered done.
  files.fail_next_opens = 0;
  platform::run_until_complete([&]() -> platform::Task<void> {
    store->set_meta("probe", 2);
    co_await state_testing::wait_until([] { return StateStore::save_failures().empty(); });
  }());
  const Json runtime = parse_json(read_text(dir() / "data" / "state.runtime.json"));
  for (const char* record : {"telegram_credentials", "wallet_credentials"})
    EXPECT_EQ(runtime[record], stored["meta"][record]) << record;
  Settings next;
  load_telegram_credentials(*store, next);
  load_wallet_credentials(*store, next);
  EXPECT_EQ(next.telegram_allowed_chat_ids, (std::vector<std::string>{"111", "222"}));
  EXPECT_EQ(next.ziva_private_key, std::optional<std::string>(KEY));
}

// A save is answered once it is kept: a write that fails while the save is
// made (no failure was known before it) refuses it with 503 and puts the
// record and the settings back, so that no start finds other credentials
// than the routes answered done.
TEST_F(CredentialRoutes, ASaveWhoseOwnWriteFailsIsRefusedAndPutBack) {
  save_telegram_credentials(*store, settings, "123:SECRET-bot", parse_json(R"(["111", "222"])"));
  save_wallet_credentials(*store, settings, KEY, FUNDER);
  settings.ziva_api_key = "derived-key";  // the wallet's order-book API key: a new wallet drops it
  const Json stored = store->_read();
  ASSERT_TRUE(StateStore::save_failures().empty());

  state_testing::FakeFileSystem files;
  files.fail_next_opens = 1 << 20;
  expect_refused_as_unsaved(narrow_chats_to_111());
  EXPECT_EQ(settings.telegram_allowed_chat_ids, (std::vector<std::string>{"111", "222"}));
  EXPECT_EQ(store->get_meta("telegram_credentials"), stored["meta"]["telegram_credentials"]);

  files.fail_next_opens = 0;
  platform::run_until_complete(
      state_testing::wait_until([] { return StateStore::save_failures().empty(); }));
  files.fail_next_opens = 1 << 20;
  expect_refused_as_unsaved(save_wallet(std::string(OTHER_KEY), FUNDER));
  EXPECT_EQ(settings.ziva_private_key, std::optional<std::string>(KEY));
  EXPECT_EQ(settings.ziva_api_key, std::optional<std::string>("derived-key"));
  EXPECT_EQ(store->get_meta("wallet_credentials"), stored["meta"]["wallet_credentials"]);

  // Writable again, the files hold what was last answered done.
  files.fail_next_opens = 0;
  platform::run_until_complete(
      state_testing::wait_until([] { return StateStore::save_failures().empty(); }));
  const Json runtime = parse_json(read_text(dir() / "data" / "state.runtime.json"));
  for (const char* record : {"telegram_credentials", "wallet_credentials"})
    EXPECT_EQ(runtime[record], stored["meta"][record]) << record;
  // And a save that can be written is answered once it is on disk.
  EXPECT_EQ(narrow_chats_to_111().status, 200);
  EXPECT_EQ(parse_json(read_text(dir() / "data" / "state.runtime.json"))["telegram_credentials"]
                ["telegram_allowed_chat_ids"],
            Json::array({"111"}));
}

// The allowed chats have one source: while the settings file names chats, a
// change may allow only chats among them (a narrower list lasts, since each
// start allows only the chats in both lists); a chat the file does not name
// is refused with 409 naming the line, since the next start would drop it.
TEST_F(CredentialRoutes, AllowedChatsTheSettingsFileWouldTakeBackAreRefusedNamingItsLine) {
  const std::filesystem::path env_file = dir() / "userdata" / ".env";
  std::ofstream(env_file) << "TELEGRAM_ALLOWED_CHAT_IDS=111, 333\n";
  auto telegram = [this](const char* chats) {
    return post("/telegram-credentials",
                dump_json(Json{{"telegram_bot_token", "123:SECRET-bot"}, {"telegram_allowed_chat_ids", chats}}));
  };
  Reply added = telegram("111,222");
  EXPECT_EQ(added.status, 409);
  EXPECT_EQ(added.detail(), "telegram_allowed_chat_ids: chat 222 is not among the chats TELEGRAM_ALLOWED_CHAT_IDS on line 1 "
                                "of " + env_file.string() + " allows (111, 333), which every start allows at most: add it "
                                "there first.");
  EXPECT_EQ(store->get_meta("telegram_credentials"), nullptr);
  EXPECT_EQ(telegram("333").status, 200);
  EXPECT_EQ(settings.telegram_allowed_chat_ids, (std::vector<std::string>{"333"}));

  // The next start: the file's chats, narrowed to those stored.
  testing::NamedLogCapture logs({"app.credentials"});
  Settings next;
  next.telegram_allowed_chat_ids = {"111", "333"};
  EXPECT_TRUE(load_telegram_credentials(*store, next));
  EXPECT_EQ(next.telegram_allowed_chat_ids, (std::vector<std::string>{"333"}));
  EXPECT_EQ(logs.messages(30), (std::vector<std::string>{"TELEGRAM_ALLOWED_CHAT_IDS ['111', '333'] and the stored "
                                                         "Telegram chats ['333'] differ: only the chats in both are "
                                                         "allowed: ['333']"}));

  // The environment names chats too: its variable is named.
  env.set("TELEGRAM_ALLOWED_CHAT_IDS", "-5");
  Reply from_env = telegram("333");
  EXPECT_EQ(from_env.status, 409);
  EXPECT_EQ(from_env.detail(), "telegram_allowed_chat_ids: chat 333 is not among the chats the environment variable "
                               "TELEGRAM_ALLOWED_CHAT_IDS allows (-5), which every start allows at most: add it there "
                               "first.");
}

}  // namespace
}  // namespace quillmoor::app::routes::credentials
