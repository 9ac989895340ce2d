// The Telegram bot's intake of updates and its notifications.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/telegram/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::telegram_testing {
namespace {

using platform::value::parse_json;
using Sends = std::vector<std::pair<std::string, std::string>>;
// Enough to recognise the help text, since reply_heads cuts each reply at its first line break.
const std::string HELP_FIRST_LINE = "Commands:";

// The fixture feeds updates to the poller as JSON text and looks at the results from outside: the
// alerts given to the service, the messages sent, the stored chat list and the log. No poller is
// built here, so each test sets its own allow-list first and then calls make_poller.
class TelegramIntake : public TelegramTest {
 protected:
  // Handles one update; answers its error text, if any.
  std::optional<std::string> handle(const std::string& update) {
    try {
      run(poller->_handle_update(parse_json(update)));
    } catch (const std::exception& e) {
      // The exception becomes a value, so a table row can state the expected error, or nullopt for
      // none, next to its other results.
      return std::string(e.what());
    }
    return std::nullopt;
  }
  // Read from the store and not from the poller's own set, so it shows what was really saved.
  Json seen() const { return store->get_meta("telegram_seen_chat_ids"); }
  // The first line of each reply, with its chat.
  Sends reply_heads() const {
    Sends out;
    // Without a line break find gives npos, and substr then keeps the whole text.
    for (auto& [chat, text] : sent()) out.emplace_back(chat, text.substr(0, text.find('\n')));
    return out;
  }
};

// Each row checks all four effects of one update together, so a row that expects a reply also
// proves that no alert was raised, and the other way round.
TEST_F(TelegramIntake, OnlyAllowedChatsAreServedAndTheirTextsBecomeCommandsOrAlerts) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string update;
    Texts alerts;  // raw texts handed to the pipeline
    Sends replies;
    // A null value means that the update stored no chat, since the loop resets the record to null
    // before each row.
    Json seen;  // the stored record afterwards
    std::optional<std::string> error;
  };
  // The rows also fix the order of the checks. An update without a chat or an id fails before
  // anything is stored, while a sticker from an allowed chat is stored although it has no text to
  // handle.
  const std::vector<Case> cases = {
      {"empty allow-list", {}, R"({"message": {"chat": {"id": 42}, "text": "/help"}})", {}, {}, Json(), std::nullopt},
      {"other chat", {"42"}, R"({"message": {"chat": {"id": 7}, "text": "BUY it"}})", {}, {}, Json(), std::nullopt},
      {"ids compare as text", {"0123"}, R"({"message": {"chat": {"id": 123}, "text": "/help"}})", {}, {}, Json(), std::nullopt},
      {"an alert text goes untrimmed to the pipeline",
       {"42"},
       R"({"message": {"chat": {"id": 42}, "text": "  BUY yes\n"}})",
       {"  BUY yes\n"},
       {},
       Json::array({"42"}),
       std::nullopt},
      {"a command after white space",
       {"42"},
       R"({"message": {"chat": {"id": 42}, "text": " \t/help \n"}})",
       {},
       {{"42", HELP_FIRST_LINE}},
       Json::array({"42"}),
       std::nullopt},
      {"message wins over channel_post",
       {"42", "-100"},
       R"({"message": {"chat": {"id": 42}, "text": "from the chat"},
           "channel_post": {"chat": {"id": -100}, "text": "/help"}})",
       {"from the chat"},
       {},
       Json::array({"42"}),
       std::nullopt},
      {"an allowed channel's post",
       {"-100"},
       R"({"message": {}, "channel_post": {"chat": {"id": -100}, "text": "/help"}})",
       {},
       {{"-100", HELP_FIRST_LINE}},
       Json::array({"-100"}),
       std::nullopt},
      {"a caption is a text",
       {"42"},
       R"({"message": {"chat": {"id": 42}, "text": "", "caption": "/help", "photo": [{}]}})",
       {},
       {{"42", HELP_FIRST_LINE}},
       Json::array({"42"}),
       std::nullopt},
      {"another caption is an alert",
       {"42"},
       R"({"message": {"chat": {"id": 42}, "caption": "SELL no"}})",
       {"SELL no"},
       {},
       Json::array({"42"}),
       std::nullopt},
      {"a sticker records the chat only",
       {"42"},
       R"({"message": {"chat": {"id": 42}, "sticker": {}}})",
       {},
       {},
       Json::array({"42"}),
       std::nullopt},
      {"an edited message is ignored", {"42"}, R"({"edited_message": {"chat": {"id": 42}, "text": "/help"}})", {}, {},
       Json(), std::nullopt},
      {"a message without chat ends the update",
       {"42"},
       R"({"message": {"text": "/help"}})",
       {},
       {},
       Json(),
       "Telegram message without chat"},
      {"a chat without id ends the update",
       {"42"},
       R"({"message": {"chat": {}, "text": "/help"}})",
       {},
       {},
       Json(),
       "Telegram chat without id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before make_poller, because a poller reads the stored list when it is
    // built. A chat left from the row before would otherwise show up in this row's record.
    store->set_meta("telegram_seen_chat_ids", Json());
    settings.telegram_allowed_chat_ids = c.allowed;
    make_poller();
    service->alerts.clear();
    // Replies add up over the rows. The ones counted here are cut off the front below, which
    // leaves those of this update.
    const std::size_t before = sent().size();
    EXPECT_EQ(handle(c.update), c.error);
    EXPECT_EQ(service->alerts, c.alerts);
    Sends replies = reply_heads();
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(seen(), c.seen);
  }
}

TEST_F(TelegramIntake, SeenChatsAreStoredSortedAsTextAndReadBackAtConstruction) {
  // Text order differs from number order here: "-100" comes first because the minus sign sorts
  // before digits, and "123" precedes "45" because 1 sorts before 4.
  settings.telegram_allowed_chat_ids = {"45", "123", "-100"};
  make_poller();
  // These updates carry no text, so they do nothing but record the chat. The second 45 must not
  // add a second entry.
  for (const char* id : {"45", "123", "-100", "45"})
    EXPECT_EQ(handle(std::string(R"({"message": {"chat": {"id": )") + id + "}}}"), std::nullopt);
  EXPECT_EQ(seen(), Json::array({"-100", "123", "45"}));

  struct Case {
    const char* name;
    Json stored;
    std::set<std::string> read;
  };
  // Entries are turned into trimmed texts, so the number 7 is read as "7". A stored value that is
  // not a list gives an empty set instead of an error, and the bot can still start.
  const std::vector<Case> cases = {
      {"a list: texts trimmed, empties dropped", Json::array({" 5 ", 7, "", "  "}), {"5", "7"}},
      {"a map", Json{{"5", true}}, {}},
      {"a text", "5", {}},
      {"absent", Json(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value must be stored before the poller is built, since construction is the moment it is
    // read.
    store->set_meta("telegram_seen_chat_ids", c.stored);
    EXPECT_EQ(make_poller()._seen_chat_ids, c.read);
  }
}

TEST_F(TelegramIntake, AlertOutcomesAreLoggedAndNothingIsSentBack) {
  make_poller();
  // The alert is declined but the pipeline returns normally, so its reason is expected at INFO and
  // not as a warning.
  service->result.accepted = false;
  service->result.reason = "Skipped duplicate signal.";
  EXPECT_EQ(handle(R"({"message": {"chat": {"id": 42}, "text": "BUY yes"}})"), std::nullopt);
  // An error that quotes a Bot API address shows no token.
  service->process_failure = std::string("Could not parse outcome direction from alert text. (see ") +
                             bot.url("/bot") + TOKEN + "/x)";
  EXPECT_EQ(handle(R"({"message": {"chat": {"id": 42}, "text": "hello"}})"), std::nullopt);

  EXPECT_EQ(telegram_lines(INFO), (Texts{"Telegram alert processed: Skipped duplicate signal."}));
  // The rest of the address stays readable; just the token in its middle is replaced.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Telegram message ignored: Could not parse outcome direction from alert text. (see " +
                   bot.url("/bot") + "[REDACTED]/x)"}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(TelegramIntake, NotificationsGoToEachAllowedChatOnceAndABlockedChatDoesNotStopTheOthers) {
  // The answers are used in turn: the first send gets the 403, the second succeeds.
  bot.route("POST", path("sendMessage"),
            std::vector<FakeResponse>{FakeResponse::json(R"({"ok": false, "description": "Forbidden"})", 403),
                                      FakeResponse::json(R"({"ok": true})")});
  // The repeated "5" must lead to one message, so two requests are expected and not three.
  settings.telegram_allowed_chat_ids = {"5", "5", "7"};
  make_poller();
  EXPECT_EQ(poller->_target_chat_ids(), (Texts{"5", "7"}));
  run(poller->send_message("Trade: é & <b>"));

  const auto requests = requests_of("sendMessage");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    const Json body = parse_json(r.body);
    EXPECT_EQ(body.size(), 2u);  // chat_id and text, nothing else
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  // The refused message is listed too, because sent() shows what reached the fake server. The
  // entry for "7" proves that sending went on after the failure.
  EXPECT_EQ(sent(), (Sends{{"5", "Trade: é & <b>"}, {"7", "Trade: é & <b>"}}));
  // The warning names the chat and the bare server address, without the request path that would
  // hold the token.
  EXPECT_EQ(logs.messages(WARNING),
            (Texts{"Telegram send failed for 5: Client error '403 Forbidden' for " + bot.url("")}));
}

// The Bot API reads the second notice, then its connection drops without an
// answer. Had it ridden the connection the first one was answered on, the
// library would send it again on a new one; it goes out once and is logged
// as failed.
TEST_F(TelegramIntake, ANoticeWhoseConnectionDropsAfterTheBotApiReadItIsSentOnce) {
  FakeResponse drop;
  drop.drop = true;
  // The first notice is answered normally; the second is read by the server, which then closes the
  // connection.
  bot.route("POST", path("sendMessage"), std::vector<FakeResponse>{FakeResponse::json(R"({"ok": true})"), drop});
  make_poller();
  run(poller->send_message("Trade one"));
  run(poller->send_message("Trade two"));

  // A repeated send would appear here as a third entry.
  EXPECT_EQ(sent(), (Sends{{"42", "Trade one"}, {"42", "Trade two"}}));
  EXPECT_EQ(telegram_lines(WARNING),
            (Texts{"Telegram send failed for 42: Server disconnected without sending a response (" + bot.url("") +
                   ")"}));
}

TEST_F(TelegramIntake, NoTokenOrNoAllowedChatSendsNothing) {
  make_poller();
  EXPECT_TRUE(poller->sends_messages());
  // The same poller is used throughout, so these changes also show that it looks at the current
  // settings and not at a copy made when it was built.
  settings.telegram_allowed_chat_ids.clear();
  EXPECT_FALSE(poller->sends_messages());
  run(poller->send_message("x"));
  settings.telegram_allowed_chat_ids = {"42"};
  settings.telegram_bot_token.reset();
  EXPECT_FALSE(poller->sends_messages());
  run(poller->send_message("x"));
  // A direct reply checks for the token as well, not just the notifications to all chats.
  run(poller->_reply("42", "x"));
  settings.telegram_bot_token = "";
  EXPECT_FALSE(poller->sends_messages());
  run(poller->send_message("x"));
  // No request at all went out, not even a failed one.
  EXPECT_TRUE(bot.requests().empty());
  // Having nothing to send with is a normal state, so it must leave no line in the bot's log.
  for (const auto& l : logs.lines()) EXPECT_NE(l.logger, "app.telegram") << l.message;
}

TEST_F(TelegramIntake, ATokenSetAfterStartIsUsedByTheNextSend) {
  // The poller is built while no token is set, so the send below can work only if the token is
  // looked up at that time.
  settings.telegram_bot_token.reset();
  make_poller();
  settings.telegram_bot_token = TOKEN;
  run(poller->send_message("hello"));
  EXPECT_EQ(sent(), (Sends{{"42", "hello"}}));
}

}  // namespace
}  // namespace quillmoor::app::telegram_testing
