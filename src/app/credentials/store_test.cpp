// Stored credentials: saving, loading into the settings, clearing, and the
// three status reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/credentials/test_util.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using platform::testing::EnvGuard;
using platform::value::dump_json;
using platform::value::parse_json;

using credentials_testing::ADDRESS;
using credentials_testing::FUNDER;
using credentials_testing::KEY;
// Written without the "0x" that KEY carries. The tests use it wherever a key must differ from KEY.
constexpr char OTHER_KEY[] = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

// The names come out in the object's iteration order, so comparing the result with a vector checks
// the order of a record's fields as well as which ones are there.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Points the user data folder into the test's own directory and opens a state store there. Saves
// write to both `store` and `s`; tests that play a restart load into a separate, empty Settings
// instead.
class StoredCredentials : public state_testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The key file's path is worked out from the user data folder on each encrypt or decrypt, so
    // this must be set before the first save. The key then lands in
    // dir()/userdata/credentials.key, the path the key file tests remove.
    env.set("QUILLMOOR_USER_DATA_DIR", (dir() / "userdata").string());
    store = StateStore::open("data/state.json");
  }
  void TearDown() override {
    // The fixture gives up its hold on the store before the base class tears down, the reverse of
    // the order in SetUp.
    store.reset();
    StateTest::TearDown();
  }

  EnvGuard env;
  std::shared_ptr<StateStore> store;
  Settings s;
};

TEST_F(StoredCredentials, WalletSaveLoadAndStatus) {
  // Blanks and a line feed around the inputs must be gone from the settings as well as from the
  // record.
  save_wallet_credentials(*store, s, std::string("  ") + KEY + "\n", " " + std::string(FUNDER) + " ");
  EXPECT_EQ(s.ziva_private_key, KEY);
  EXPECT_EQ(s.ziva_funder, FUNDER);

  Json record = store->get_meta("wallet_credentials");
  // Exactly these two fields: a wallet saved with no API credentials in the settings leaves no API
  // fields in its record.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"ziva_private_key_encrypted", "ziva_funder"}));
  EXPECT_EQ(record["ziva_funder"], FUNDER);
  std::string token = record["ziva_private_key_encrypted"].get<std::string>();
  // rfind with start position 0 can match only at index 0, so this is a prefix test.
  EXPECT_EQ(token.rfind("fernet:", 0), 0u);
  // Decrypting reads credentials.key but does not create it, so this also shows that the save left
  // a usable key file behind.
  EXPECT_EQ(decrypt_private_key(token), KEY);

  Json status = get_wallet_credentials_status(s, *store);
  // Comparing the dumped text fixes the field order along with the values. The wallet shown is the
  // funder; the address derived from KEY differs from it, which makes the type "proxy".
  EXPECT_EQ(dump_json(status),
            std::string(R"({"has_saved": true, "has_private_key": true, "has_funder": true, "connected": true, )") +
                R"("error": null, "wallet": ")" + FUNDER + R"(", "derived_wallet": ")" + ADDRESS +
                R"(", "wallet_type": "proxy", "proxy_wallet_only": true})");

  // A restart: empty settings are filled from the record.
  Settings fresh;
  // The answer tells whether anything was taken from the record: true here for two empty fields,
  // false on the second load, when both are already filled.
  EXPECT_TRUE(load_wallet_credentials(*store, fresh));
  EXPECT_EQ(fresh.ziva_private_key, KEY);
  EXPECT_EQ(fresh.ziva_funder, FUNDER);
  // Loading again changes nothing.
  EXPECT_FALSE(load_wallet_credentials(*store, fresh));
}

TEST_F(StoredCredentials, EnvironmentValuesWinOverStoredOnes) {
  save_wallet_credentials(*store, s, KEY, FUNDER);
  Settings env_set;
  env_set.ziva_private_key = OTHER_KEY;
  EXPECT_TRUE(load_wallet_credentials(*store, env_set));  // the funder alone
  EXPECT_EQ(env_set.ziva_private_key, OTHER_KEY);
  EXPECT_EQ(env_set.ziva_funder, FUNDER);

  Settings both_set;
  both_set.ziva_private_key = OTHER_KEY;
  both_set.ziva_funder = "0x2222222222222222222222222222222222222222";
  // With both fields set there is nothing left to take, so the answer is false even though the
  // record holds other values.
  EXPECT_FALSE(load_wallet_credentials(*store, both_set));
  EXPECT_EQ(both_set.ziva_funder, "0x2222222222222222222222222222222222222222");
}

TEST_F(StoredCredentials, UndecryptableTokenIsLoggedAndLeftOut) {
  testing::NamedLogCapture logs({"app.credentials"});
  // A real save comes first so that the record has a readable funder and the key file exists; the
  // API tokens encrypted below then use that same key.
  save_wallet_credentials(*store, s, KEY, FUNDER);
  Json record = store->get_meta("wallet_credentials");
  // The prefix alone decides the outcome: decrypt_private_key hands such a token to
  // _crypt_unprotect, which throws whatever the body holds.
  record["ziva_private_key_encrypted"] = "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+s=";
  record["ziva_api_key_encrypted"] = encrypt_private_key("api-key-1");
  // Six base64 characters carry at most 4 bytes, while a Fernet token needs at least 25 + 16 + 32
  // = 73, so decrypting ends in InvalidToken.
  record["ziva_api_secret_encrypted"] = "fernet:gAAAAA";
  record["ziva_api_passphrase_encrypted"] = encrypt_private_key("pass-1");
  store->set_meta("wallet_credentials", record);

  Settings fresh;
  // Each field stands by itself: two unreadable tokens do not keep the funder, the API key and the
  // passphrase from loading, and those make the answer true.
  EXPECT_TRUE(load_wallet_credentials(*store, fresh));
  EXPECT_FALSE(fresh.ziva_private_key.has_value());
  EXPECT_EQ(fresh.ziva_funder, FUNDER);
  EXPECT_EQ(fresh.ziva_api_key, "api-key-1");
  EXPECT_FALSE(fresh.ziva_api_secret.has_value());
  EXPECT_EQ(fresh.ziva_api_passphrase, "pass-1");
  // One message for each unreadable field, naming the setting and giving the exception's own text.
  // The whole list is compared, so an extra message would fail too.
  EXPECT_EQ(logs.messages(30),
            (std::vector<std::string>{
                "Failed to decrypt ZIVA_PRIVATE_KEY from state.json: Windows DPAPI is required to decrypt wallet "
                "credentials.",
                "Failed to decrypt ZIVA_API_SECRET from state.json: Invalid Fernet token."}));

  // A stored key that cannot be read is no key, as the other statuses count one.
  Json status = get_wallet_credentials_status(fresh, *store);
  // has_saved speaks of the record, has_private_key of a key that can be used, so the two may
  // differ.
  EXPECT_EQ(status["has_saved"], true);
  EXPECT_EQ(status["has_private_key"], false);
  EXPECT_EQ(status["derived_wallet"], nullptr);
  EXPECT_EQ(status["connected"], false);
}

TEST_F(StoredCredentials, WalletClearAndRefusedFunderAlone) {
  save_wallet_credentials(*store, s, KEY, FUNDER);
  Json before = store->get_meta("wallet_credentials");

  try {
    save_wallet_credentials(*store, s, "  ", FUNDER);
    // Reached only when the save did not throw. It records a failure without leaving the test, so
    // the checks after the try block still run.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Private key is required.");
  }
  EXPECT_EQ(store->get_meta("wallet_credentials"), before);
  EXPECT_EQ(s.ziva_private_key, KEY);

  // Key and funder both blank is the request to clear, unlike a blank key with a funder, which is
  // refused. The record stays as an empty object, and the settings hold empty strings rather than
  // no value.
  save_wallet_credentials(*store, s, "", " ");
  EXPECT_EQ(store->get_meta("wallet_credentials"), Json::object());
  EXPECT_EQ(s.ziva_private_key, "");
  EXPECT_EQ(s.ziva_funder, "");
  Settings fresh;
  EXPECT_FALSE(load_wallet_credentials(*store, fresh));
  EXPECT_EQ(get_wallet_credentials_status(fresh, *store)["has_saved"], false);
}

TEST_F(StoredCredentials, AnotherWalletDropsTheApiCredentialsOfTheOneBefore) {
  auto give_api_credentials = [&] {
    s.ziva_api_key = "k";
    s.ziva_api_secret = "s";
    s.ziva_api_passphrase = "p";
  };
  // `kept` says whether all three API credentials should survive a second save with this key and
  // funder.
  struct Case {
    const char* name;
    std::string key, funder;
    bool kept;
  } cases[] = {
      {"the same wallet again (blanks trimmed)", std::string(" ") + KEY, FUNDER, true},
      {"another key", OTHER_KEY, FUNDER, false},
      {"another funder", KEY, "0x2222222222222222222222222222222222222222", false},
      {"cleared", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the case before may have left another wallet in `s`, and saving KEY over
    // it would drop API credentials that were given earlier.
    save_wallet_credentials(*store, s, KEY, FUNDER);
    give_api_credentials();
    save_wallet_credentials(*store, s, c.key, c.funder);
    EXPECT_EQ(s.ziva_api_key.has_value(), c.kept);
    EXPECT_EQ(s.ziva_api_secret.has_value(), c.kept);
    EXPECT_EQ(s.ziva_api_passphrase.has_value(), c.kept);
  }
  // A refused save changes nothing, the credentials included.
  give_api_credentials();
  // The "cleared" case left the settings' funder empty, so FUNDER is a change of wallet here.
  // Dropping the API credentials before checking the key would show up in the next line.
  EXPECT_THROW(save_wallet_credentials(*store, s, "", FUNDER), std::invalid_argument);
  EXPECT_EQ(s.ziva_api_key, "k");
}

TEST_F(StoredCredentials, KeyWithoutFunder) {
  save_wallet_credentials(*store, s, KEY, "");
  // A missing funder is stored as an empty string, not left out, and the status then reports the
  // wallet as "" rather than null.
  EXPECT_EQ(store->get_meta("wallet_credentials")["ziva_funder"], "");
  Json status = get_wallet_credentials_status(s, *store);
  EXPECT_EQ(status["has_funder"], false);
  EXPECT_EQ(status["wallet"], "");
  EXPECT_EQ(status["derived_wallet"], ADDRESS);
  EXPECT_EQ(status["wallet_type"], nullptr);
  EXPECT_EQ(status["proxy_wallet_only"], false);
  EXPECT_EQ(status["connected"], false);
}

TEST_F(StoredCredentials, WalletTypeAndDerivedAddress) {
  // `derived` and `type` are Json so that a null can stand for "no address" and "no type" and be
  // compared directly with the status fields.
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> funder;
    Json derived;
    Json type;
  };
  std::string lower = ADDRESS;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Nothing is saved in this test, so the report rests on the settings alone. A funder equal to
  // the derived address, whatever its letter case, gives "eoa"; a different one gives "proxy";
  // without a derived address the type is null.
  const std::vector<Case> cases = {
      {KEY, lower, ADDRESS, "eoa"},           // the same address in another case
      {KEY, FUNDER, ADDRESS, "proxy"},
      {std::string(KEY).substr(2), ADDRESS, ADDRESS, "eoa"},  // without "0x"
      {"0x1234", FUNDER, nullptr, nullptr},   // no valid key
      {"not hex", FUNDER, nullptr, nullptr},
      {std::nullopt, FUNDER, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("none"));
    Settings st;
    st.ziva_private_key = c.key;
    st.ziva_funder = c.funder;
    Json status = get_wallet_credentials_status(st, *store);
    EXPECT_EQ(status["derived_wallet"], c.derived);
    EXPECT_EQ(status["wallet_type"], c.type);
    EXPECT_EQ(status["proxy_wallet_only"], c.type == "proxy");
    // All the cases have a funder, so being connected depends only on whether an address could be
    // derived from the key.
    EXPECT_EQ(status["connected"], !c.derived.is_null());
    // The report never shows the key.
    if (c.key) {
      // Checked for the malformed keys as well: text that was refused as a key must not be echoed
      // in the report, its error field included.
      EXPECT_EQ(dump_json(status).find(*c.key), std::string::npos);
    }
  }
}

TEST_F(StoredCredentials, RecordThatIsNoObjectCountsAsNothingStored) {
  // The array holds the name of a real field, so looking for that name without checking for an
  // object first could take it for a record. The other two records are a plain string and a
  // number.
  store->set_meta("wallet_credentials", parse_json(R"(["ziva_private_key_encrypted"])"));
  store->set_meta("telegram_credentials", "token");
  store->set_meta("ai_openrouter_credentials", 5);
  EXPECT_FALSE(load_wallet_credentials(*store, s));
  EXPECT_FALSE(load_telegram_credentials(*store, s));
  EXPECT_FALSE(load_ai_openrouter_credentials(*store, s));
  Json wallet = get_wallet_credentials_status(s, *store);
  EXPECT_EQ(wallet["has_saved"], false);
  // Null because there is no record to read; a record with an empty funder gives "" instead.
  EXPECT_EQ(wallet["wallet"], nullptr);
  EXPECT_EQ(get_telegram_credentials_status(s, *store)["has_saved"], false);
  EXPECT_EQ(get_ai_openrouter_credentials_status(s, *store)["has_saved"], false);
}

TEST_F(StoredCredentials, TelegramSaveNormalisesChatsAndClears) {
  // The list mixes what has to be normalised: " 123 " is trimmed, the number 456 becomes text, and
  // the empty and blank entries are dropped, leaving "123" and "456".
  save_telegram_credentials(*store, s, " 123:abc ", parse_json(R"([" 123 ", "", 456, "  "])"));
  Json record = store->get_meta("telegram_credentials");
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"telegram_bot_token_encrypted", "telegram_allowed_chat_ids"}));
  EXPECT_EQ(record["telegram_allowed_chat_ids"], parse_json(R"(["123", "456"])"));
  EXPECT_EQ(decrypt_private_key(record["telegram_bot_token_encrypted"].get<std::string>()), "123:abc");
  EXPECT_EQ(s.telegram_bot_token, "123:abc");
  EXPECT_EQ(s.telegram_allowed_chat_ids, (std::vector<std::string>{"123", "456"}));
  EXPECT_EQ(dump_json(get_telegram_credentials_status(s, *store)),
            R"({"has_saved": true, "has_token": true, "chat_ids": ["123", "456"], "connected": true, "error": null})");

  // No chat list: an empty one is stored.
  save_telegram_credentials(*store, s, "tok");
  // The chats of the save before, "123" and "456", are replaced and not carried over.
  EXPECT_EQ(store->get_meta("telegram_credentials")["telegram_allowed_chat_ids"], Json::array());

  // A blank token clears the whole record, and the chat list passed along with it is ignored.
  save_telegram_credentials(*store, s, "  ", parse_json(R"(["789"])"));
  EXPECT_EQ(store->get_meta("telegram_credentials"), Json::object());
  EXPECT_EQ(s.telegram_bot_token, "");
  EXPECT_TRUE(s.telegram_allowed_chat_ids.empty());
}

TEST_F(StoredCredentials, TelegramLoadAndStatusChatSource) {
  save_telegram_credentials(*store, s, "bot-token", parse_json(R"(["1", "2"])"));
  Settings fresh;
  EXPECT_TRUE(load_telegram_credentials(*store, fresh));
  EXPECT_EQ(fresh.telegram_bot_token, "bot-token");
  EXPECT_EQ(fresh.telegram_allowed_chat_ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(load_telegram_credentials(*store, fresh));
  EXPECT_EQ(fresh.telegram_bot_token, "bot-token");

  // A chat list taken alone answers false.
  Settings token_set;
  token_set.telegram_bot_token = "env-token";
  // Here the answer stands for the token only, unlike the wallet load, where a funder taken alone
  // answers true.
  EXPECT_FALSE(load_telegram_credentials(*store, token_set));
  EXPECT_EQ(token_set.telegram_bot_token, "env-token");
  EXPECT_EQ(token_set.telegram_allowed_chat_ids, (std::vector<std::string>{"1", "2"}));

  // The status shows the allow-list in force, the settings' own, never a
  // stored list the start did not take: an empty one admits no chat.
  Settings empty;
  // The store still holds chats "1" and "2" at this point, yet they must not appear.
  EXPECT_EQ(get_telegram_credentials_status(empty, *store)["chat_ids"], Json::array());
  EXPECT_EQ(get_telegram_credentials_status(empty, *store)["has_token"], true);  // saved only
  Settings own;
  own.telegram_allowed_chat_ids = {"9"};
  EXPECT_EQ(get_telegram_credentials_status(own, *store)["chat_ids"], parse_json(R"(["9"])"));
}

// The allowed chats have one source: where the settings (the environment or
// the settings file) name chats and the stored list names others, a start
// allows only the chats in both, with a warning naming both lists; a chat
// that either removed never commands the bot.
TEST_F(StoredCredentials, ChatsNamedByTheSettingsAndStoredOthersAllowOnlyThoseInBoth) {
  // `from_file` is what the settings name before the load, `stored` the saved list as JSON text,
  // and `allowed` what the settings hold afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> from_file;
    const char* stored;
    std::vector<std::string> allowed;
    std::vector<std::string> warnings;
  };
  const std::string differ = " differ: only the chats in both are allowed: ";
  // The two empty lists are not treated alike. No chats in the settings means the stored ones are
  // taken, while an empty stored list against ['111'] allows nobody and warns. The same chats in
  // another order are no difference: the settings' order stays and nothing is logged.
  const std::vector<Case> cases = {
      {"the route set other chats than the file", {"111"}, R"(["222"])", {},
       {"TELEGRAM_ALLOWED_CHAT_IDS ['111'] and the stored Telegram chats ['222']" + differ + "[]"}},
      {"the route narrowed the file's chats", {"111", "333"}, R"(["333"])", {"333"},
       {"TELEGRAM_ALLOWED_CHAT_IDS ['111', '333'] and the stored Telegram chats ['333']" + differ + "['333']"}},
      {"the route removed every chat", {"111"}, "[]", {},
       {"TELEGRAM_ALLOWED_CHAT_IDS ['111'] and the stored Telegram chats []" + differ + "[]"}},
      {"the same chats in another order", {"111", "333"}, R"(["333", "111"])", {"111", "333"}, {}},
      {"no chats in the file: the stored ones", {}, R"(["222"])", {"222"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_telegram_credentials(*store, s, "bot-token", parse_json(c.stored));
    // Capturing starts after the save, so only what the load logs is compared.
    testing::NamedLogCapture logs({"app.credentials"});
    Settings next;
    next.telegram_allowed_chat_ids = c.from_file;
    // True in all the cases, even where no chat is left, because the token was taken from the
    // record.
    EXPECT_TRUE(load_telegram_credentials(*store, next));
    EXPECT_EQ(next.telegram_allowed_chat_ids, c.allowed);
    EXPECT_EQ(logs.messages(30), c.warnings);
  }
}

TEST_F(StoredCredentials, ModelServiceKey) {
  Settings empty;
  EXPECT_EQ(dump_json(get_ai_openrouter_credentials_status(empty, *store)),
            R"({"has_saved": false, "has_key": false, "connected": false, "error": null})");
  save_ai_openrouter_credentials(*store, s, " sk-or-v1-abc ");
  EXPECT_EQ(s.ai_openrouter_api_key, "sk-or-v1-abc");
  Json record = store->get_meta("ai_openrouter_credentials");
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"ai_openrouter_api_key_encrypted"}));
  EXPECT_EQ(dump_json(record).find("sk-or-v1-abc"), std::string::npos);

  // From here on `empty` holds a key of its own; the later status check relies on that.
  EXPECT_TRUE(load_ai_openrouter_credentials(*store, empty));
  EXPECT_EQ(empty.ai_openrouter_api_key, "sk-or-v1-abc");
  // Settings without a key still report one, because the stored token can be decrypted with the
  // present key file.
  EXPECT_EQ(dump_json(get_ai_openrouter_credentials_status(Settings{}, *store)),
            R"({"has_saved": true, "has_key": true, "connected": true, "error": null})");

  // Under another key the stored key counts as none, and the status says why;
  // a key of the settings' own is the one in force.
  const std::filesystem::path key_file = dir() / "userdata" / "credentials.key";
  std::filesystem::remove(key_file);
  // encrypt_private_key makes a key file when none is there, without asking what is stored.
  // Skipping this step would give the missing-file error instead; with a new key, the stored token
  // fails its MAC check and gives "Invalid Fernet token."
  encrypt_private_key("x");  // a new key file
  EXPECT_EQ(dump_json(get_ai_openrouter_credentials_status(Settings{}, *store)),
            R"({"has_saved": true, "has_key": false, "connected": false, "error": "The stored OpenRouter API key )"
            R"(cannot be read with this credentials.key: Invalid Fernet token."})");
  EXPECT_EQ(dump_json(get_ai_openrouter_credentials_status(empty, *store)),
            R"({"has_saved": true, "has_key": true, "connected": true, "error": null})");

  // Clearing works although the stored token can no longer be read.
  save_ai_openrouter_credentials(*store, s, "");
  EXPECT_EQ(store->get_meta("ai_openrouter_credentials"), Json::object());
  EXPECT_EQ(s.ai_openrouter_api_key, "");
}

// With the key file gone, a save makes a new one only while no other record
// holds a token: a token beside it, which only the lost key can read, refuses
// the save (nothing made, nothing stored), whichever record it is in; a
// record's own token alone is replaced under a new key.
TEST_F(StoredCredentials, ASaveWithTheKeyFileGoneIsRefusedWhileAnotherRecordHoldsAToken) {
  const std::filesystem::path key_file = dir() / "userdata" / "credentials.key";
  // One way of saving: the record it writes, that record's token field, and the call itself.
  struct Save {
    const char* record;
    const char* field;  // the record's token
    std::function<void()> save;
  };
  const std::vector<Save> saves = {
      {"wallet_credentials", "ziva_private_key_encrypted", [&] { save_wallet_credentials(*store, s, KEY, FUNDER); }},
      {"telegram_credentials", "telegram_bot_token_encrypted",
       [&] { save_telegram_credentials(*store, s, "123:bot", parse_json(R"(["1"])")); }},
      {"ai_openrouter_credentials", "ai_openrouter_api_key_encrypted",
       [&] { save_ai_openrouter_credentials(*store, s, "sk-or-v1-abc"); }},
  };
  // Built as encrypt_for_saving builds it: a fixed start, the key file's path, then the cause used
  // when the key must already exist but the file does not.
  const std::string refusal = "Credentials cannot be saved: " + key_file.string() +
                              ": missing, while stored credentials were encrypted with its key: put it back, or "
                              "clear them first";
  // Three records give nine ordered pairs: three where a record replaces its own token, and six
  // where another record's token stands in the way.
  for (const Save& stored : saves) {
    for (const Save& saved : saves) {
      SCOPED_TRACE(std::string(stored.record) + " stored, " + saved.record + " saved");
      // The pair before left a token behind. With all records emptied and the key file gone, the
      // first save below may make a new key.
      for (const Save& each : saves) store->set_meta(each.record, Json::object());
      std::filesystem::remove(key_file);
      stored.save();
      const Json record = store->get_meta(stored.record);
      const std::string token = record[stored.field].get<std::string>();
      // This second removal sets up the case under test: a stored token whose key is lost.
      std::filesystem::remove(key_file);
      // Both references point into the same vector, so equal addresses mean the same record.
      if (&stored == &saved) {
        saved.save();
        EXPECT_TRUE(std::filesystem::exists(key_file));
        EXPECT_NE(store->get_meta(saved.record)[saved.field], token);
        // A random IV makes each token different in any case, so it is this decryption that ties
        // the new token to the key file now in place.
        EXPECT_NO_THROW(decrypt_private_key(store->get_meta(saved.record)[saved.field].get<std::string>()));
        continue;
      }
      try {
        saved.save();
        ADD_FAILURE() << "saved";
      } catch (const ChangeNotSaved& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
      // A new key here could not read the stored token and would stand in the way of the lost key
      // when it is put back.
      EXPECT_FALSE(std::filesystem::exists(key_file));
      EXPECT_EQ(store->get_meta(saved.record), Json::object());
      EXPECT_EQ(store->get_meta(stored.record), record);
    }
  }
}

// These helpers work on a Json value alone, so the test needs neither the fixture's store nor a
// key file.
TEST(RecordFields, TextFormsAndChatIds) {
  Json record = parse_json(R"({"a": "x", "b": null, "c": false, "d": 0, "e": "", "f": 12, "g": true, "h": 1.5})");
  EXPECT_EQ(_record_text(record, "a"), "x");
  // Null, false, zero, an empty string and an absent field all read as empty text.
  for (const char* f : {"b", "c", "d", "e", "missing"}) EXPECT_EQ(_record_text(record, f), "") << f;
  EXPECT_EQ(_record_text(record, "f"), "12");
  // True is written with a capital letter, unlike the JSON form "true".
  EXPECT_EQ(_record_text(record, "g"), "True");
  EXPECT_EQ(_record_text(record, "h"), "1.5");
  EXPECT_EQ(_normalize_chat_ids(parse_json(R"([" a ", 7, "", "\u00a0", -3])")),
            (std::vector<std::string>{"a", "7", "-3"}));
  // A bare string is not taken as a list of one chat; anything but an array of entries should not
  // be expected to name chats.
  EXPECT_TRUE(_normalize_chat_ids(parse_json(R"("123")")).empty());
}

}  // namespace
}  // namespace quillmoor::app
