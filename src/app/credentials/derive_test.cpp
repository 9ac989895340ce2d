// Order-book API credential derivation against the fake order-book peer.
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/credentials/test_util.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/loop.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"

namespace quillmoor::app {
namespace {

using clob_client::testing::FakeAnswer;
using clob_client::testing::FakeClob;
using platform::testing::EnvGuard;
namespace endpoints = clob_client::endpoints;

using credentials_testing::ADDRESS;
using credentials_testing::FUNDER;
using credentials_testing::KEY;

// Runs ensure_clob_api_credentials against a fake order-book peer and checks its three results
// together: the settings it fills, the wallet_credentials record it writes, and the requests and
// log lines it makes. SetUp points the settings at the peer and opens a store on the path that the
// derivation opens for itself, so a test sees what was written through its own handle. A test then
// arranges settings, record or peer answers, calls ensure, and compares settings_values and
// stored_values with what the peer issued. The return value tells whether new credentials were
// taken, so false also covers the case where nothing was needed.
class Derivation : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    env.set("QUILLMOOR_USER_DATA_DIR", (dir() / "userdata").string());
    s.state_path = "data/state.json";
    s.ziva_host = peer.url() + "/";
    s.ziva_private_key = KEY;
    s.ziva_funder = FUNDER;
    store = StateStore::open(s.state_path);
  }
  void TearDown() override {
    // The fixture's members are destroyed only after TearDown, so without this the store handle
    // would still be held while the base class cleans up.
    store.reset();
    StateTest::TearDown();
  }

  // Blocks until the coroutine ends and lets its exception through, which the storing-failure test
  // relies on. It works on the fixture's own settings, so their changes can be checked afterwards.
  bool ensure(bool force) { return platform::run_until_complete(ensure_clob_api_credentials(s, force)); }
  // Counts both ways of getting a key: a create that succeeds gives 1, a refused create followed
  // by a derive gives 2.
  std::size_t key_requests() const {
    return peer.count("POST", endpoints::CREATE_API_KEY) + peer.count("GET", endpoints::DERIVE_API_KEY);
  }
  // The three settings, or the three tokens of the record, decrypted.
  std::vector<std::optional<std::string>> settings_values() const {
    return {s.ziva_api_key, s.ziva_api_secret, s.ziva_api_passphrase};
  }
  std::vector<std::optional<std::string>> stored_values() const {
    Json record = store->get_meta("wallet_credentials");
    std::vector<std::optional<std::string>> out;
    for (const char* f : {"ziva_api_key_encrypted", "ziva_api_secret_encrypted", "ziva_api_passphrase_encrypted"}) {
      // With no record stored yet, the lookup ends at end() and each of the three places becomes
      // nullopt, so the order of the values stays fixed.
      auto it = record.is_object() ? record.find(f) : record.end();
      if (it == record.end())
        out.push_back(std::nullopt);
      else
        out.push_back(decrypt_private_key(it->get<std::string>()));
    }
    return out;
  }
  static std::vector<std::optional<std::string>> values_of(const clob_client::ApiCreds& c) {
    return {c.api_key.get(), c.api_secret.get(), c.api_passphrase.get()};
  }

  FakeClob peer;
  EnvGuard env;
  Settings s;
  std::shared_ptr<StateStore> store;
};

TEST_F(Derivation, ForcedDerivationIsStoredAsTokensKeepingOtherFields) {
  testing::NamedLogCapture logs({"app.credentials"});
  // Puts a private key token and a funder into the record first, so that the merge in
  // store_derived has other fields to keep.
  save_wallet_credentials(*store, s, KEY, FUNDER);
  Json saved = store->get_meta("wallet_credentials");

  ASSERT_TRUE(ensure(true));
  // Asked after the derivation, so the peer must give the same credentials for one address on
  // every call.
  const auto issued = values_of(peer.issue_creds(ADDRESS));
  EXPECT_EQ(settings_values(), issued);
  EXPECT_EQ(peer.count("POST", endpoints::CREATE_API_KEY), 1u);

  Json record = store->get_meta("wallet_credentials");
  EXPECT_EQ(record["ziva_private_key_encrypted"], saved["ziva_private_key_encrypted"]);
  EXPECT_EQ(record["ziva_funder"], FUNDER);
  EXPECT_EQ(stored_values(), issued);
  for (auto& v : issued) EXPECT_EQ(platform::value::dump_json(record).find(*v), std::string::npos);
  // Level 30 holds the warnings and level 20 the info lines; the one info line is the message that
  // the credentials were stored.
  EXPECT_TRUE(logs.messages(30).empty());
  ASSERT_EQ(logs.messages(20).size(), 1u);
  // No secret in any line.
  for (auto& v : issued) EXPECT_EQ(logs.all_text().find(*v), std::string::npos);

  // Not forced, all three present: nothing is asked.
  peer.clear_requests();
  EXPECT_FALSE(ensure(false));
  EXPECT_EQ(key_requests(), 0u);

  // Forced again: the service is asked again (create refused, derive answers).
  EXPECT_TRUE(ensure(true));
  EXPECT_EQ(peer.count("POST", endpoints::CREATE_API_KEY), 1u);
  EXPECT_EQ(peer.count("GET", endpoints::DERIVE_API_KEY), 1u);
  EXPECT_EQ(settings_values(), issued);

  // A restart without values in the environment takes them from the record.
  Settings fresh;
  // The loader fills only settings that are empty, so a fresh Settings shows that the values come
  // from the tokens.
  EXPECT_TRUE(load_wallet_credentials(*store, fresh));
  EXPECT_EQ((std::vector<std::optional<std::string>>{fresh.ziva_api_key, fresh.ziva_api_secret,
                                                    fresh.ziva_api_passphrase}),
            issued);
}

TEST_F(Derivation, NewRecordHoldsOnlyTheTokens) {
  // No force is needed: the API values are still unset, so the early return does not apply.
  ASSERT_TRUE(ensure(false));
  Json record = store->get_meta("wallet_credentials");
  ASSERT_TRUE(record.is_object());
  // The private key and funder are in the settings, but a derivation does not write them to the
  // record.
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(stored_values(), values_of(peer.issue_creds(ADDRESS)));
  // has_saved looks at the private key token alone, so a record with just the three API tokens
  // does not count as a saved wallet.
  EXPECT_EQ(get_wallet_credentials_status(s, *store)["has_saved"], false);
}

TEST_F(Derivation, InMemoryOnly) {
  testing::NamedLogCapture logs({"app.credentials"});
  s.persist_api_credentials = false;
  ASSERT_TRUE(ensure(true));
  EXPECT_EQ(settings_values(), values_of(peer.issue_creds(ADDRESS)));
  EXPECT_TRUE(store->get_meta("wallet_credentials").is_null());
  EXPECT_EQ(logs.messages(20), (std::vector<std::string>{"CLOB API credentials bootstrapped (in-memory only)."}));
}

TEST_F(Derivation, MissingKeyOrFunderSkips) {
  for (bool drop_key : {true, false}) {
    testing::NamedLogCapture logs({"app.credentials"});
    // A copy per round, so the second round still has the private key that the first one emptied.
    // An empty string counts as missing, like an unset value.
    Settings t = s;
    (drop_key ? t.ziva_private_key : t.ziva_funder) = "";
    EXPECT_FALSE(platform::run_until_complete(ensure_clob_api_credentials(t, true)));
    EXPECT_EQ(logs.messages(30),
              (std::vector<std::string>{
                  "Skipping CLOB API credential bootstrap: missing ZIVA_PRIVATE_KEY or ZIVA_FUNDER."}));
    EXPECT_FALSE(t.ziva_api_key.has_value());
  }
  EXPECT_EQ(key_requests(), 0u);
}

TEST_F(Derivation, FailuresLeaveSettingsAndRecordUnchanged) {
  // Old values make an overwrite visible. With all three present only a forced call gets as far as
  // the requests.
  s.ziva_api_key = "old-key";
  s.ziva_api_secret = "old-secret";
  s.ziva_api_passphrase = "old-pass";
  store->set_meta("wallet_credentials", Json{{"ziva_funder", FUNDER}});
  const Json record_before = store->get_meta("wallet_credentials");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warning_prefix;
  };
  const std::string failed = "Failed to bootstrap CLOB API credentials automatically: ";
  // The first three cases end in an exception that derive_in_pool turns into error text. The last
  // one yields credentials with an empty field, which the later completeness check stops, hence
  // its different warning.
  const std::vector<Case> cases = {
      {"invalid private key", [&] { s.ziva_private_key = "0x1234"; }, failed},
      {"both requests fail",
       [&] {
         // Both requests must fail, because a failed create is followed by a derive that could
         // still succeed.
         peer.script("POST", endpoints::CREATE_API_KEY, {FakeAnswer::json(Json{{"error", "boom"}}, 500)});
         peer.script("GET", endpoints::DERIVE_API_KEY, {FakeAnswer::dropped()});
       },
       failed},
      {"answer lacks a field",
       [&] {
         peer.script("POST", endpoints::CREATE_API_KEY, {FakeAnswer::json(Json{{"apiKey", ""}})});
         peer.script("GET", endpoints::DERIVE_API_KEY, {FakeAnswer::json(Json{{"apiKey", "k"}, {"secret", "s"}})});
       },
       failed},
      {"empty passphrase",
       [&] {
         peer.script("POST", endpoints::CREATE_API_KEY,
                     {FakeAnswer::json(Json{{"apiKey", "k"}, {"secret", "s"}, {"passphrase", ""}})});
       },
       "Derived CLOB API credentials are incomplete; not persisting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the invalid key of the first case, and must come before arrange, which may set it
    // again.
    s.ziva_private_key = KEY;
    c.arrange();
    testing::NamedLogCapture logs({"app.credentials"});
    EXPECT_FALSE(ensure(true));
    auto warnings = logs.messages(30);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(c.warning_prefix, 0), 0u) << warnings[0];
    // Skips the key's first two characters, so a key logged without them is found too.
    EXPECT_EQ(warnings[0].find(KEY + 2), std::string::npos);
    EXPECT_EQ(settings_values(), (std::vector<std::optional<std::string>>{"old-key", "old-secret", "old-pass"}));
    EXPECT_EQ(store->get_meta("wallet_credentials"), record_before);
  }
}

TEST_F(Derivation, StoringFailureReachesCallerAndChangesNoSetting) {
  // The key file's place is taken by a folder: no token can be made.
  std::filesystem::create_directories(dir() / "userdata" / "credentials.key" / "x");
  EXPECT_THROW(ensure(true), std::runtime_error);
  // The settings are assigned after store_derived returns, so its exception leaves them unset; the
  // record stays absent because encryption comes before the write.
  EXPECT_FALSE(s.ziva_api_key.has_value());
  EXPECT_TRUE(store->get_meta("wallet_credentials").is_null());
}

// Hands the answer out through a reference, so the settings and the flag must outlive the spawned
// task.
platform::Task<void> derive_into(Settings& s, bool& result) {
  result = co_await ensure_clob_api_credentials(s, true);
}

TEST_F(Derivation, AnswerForAWalletThatChangedMeanwhileIsDropped) {
  // The service answers 0.2 s after the request: the settings change first.
  platform::testing::FakeHttpServer slow;
  platform::testing::FakeResponse answer =
      platform::testing::FakeResponse::json(R"({"apiKey": "k", "secret": "s", "passphrase": "p"})");
  answer.delay = 0.2;
  slow.route("POST", endpoints::CREATE_API_KEY, answer);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"funder", [&] { s.ziva_funder = "0x2222222222222222222222222222222222222222"; }},
      {"signature type", [&] { s.ziva_signature_type = 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each round starts from the same wallet again, so that its change is a real one, such as
    // signature type 2 to 1.
    s.ziva_host = slow.url("/");
    s.ziva_funder = FUNDER;
    s.ziva_signature_type = 2;
    testing::NamedLogCapture logs({"app.credentials"});
    // The server keeps counting across rounds, so the wait below compares with the count at the
    // start of this round.
    const std::size_t asked = slow.requests().size();
    bool result = true;
    platform::run_until_complete([&]() -> platform::Task<void> {
      platform::TaskRegistry tasks;
      tasks.spawn("derive", derive_into(s, result));
      while (slow.requests().size() == asked) co_await platform::real_sleep_for(std::chrono::milliseconds(1));
      // The request has arrived, so the input was already copied and the change falls between that
      // copy and the matches() check. Made earlier, it would be part of the input and the answer
      // would be accepted.
      change();
      EXPECT_TRUE(co_await tasks.wait_all(std::chrono::seconds(30)));
    }());
    EXPECT_FALSE(result);
    EXPECT_EQ(logs.messages(30), (std::vector<std::string>{"Discarding derived CLOB API credentials: the wallet "
                                                           "settings changed during the derivation."}));
    EXPECT_FALSE(s.ziva_api_key.has_value());
    EXPECT_TRUE(store->get_meta("wallet_credentials").is_null());
  }
}

TEST_F(Derivation, ConcurrentCallsAreServedOneAtATime) {
  std::vector<bool> results;
  // The coroutine reads its captures through this lambda object, which therefore has to live until
  // both tasks are done.
  auto one = [&]() -> platform::Task<void> { results.push_back(co_await ensure_clob_api_credentials(s, false)); };
  auto both = [&]() -> platform::Task<void> {
    platform::TaskRegistry tasks;
    tasks.spawn("first", one());
    tasks.spawn("second", one());
    EXPECT_TRUE(co_await tasks.wait_all(std::chrono::seconds(30)));
  };
  platform::run_until_complete(both());
  // The second call waits for the first, finds its values and asks nothing.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  // One create request serves both calls: the second gets the lock after the settings are filled
  // and returns false.
  EXPECT_EQ(key_requests(), 1u);
}

}  // namespace
}  // namespace quillmoor::app
