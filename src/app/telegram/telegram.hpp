#pragma once
// The Telegram bot (TelegramPoller): the long poll of the Bot API's
// getUpdates, the command list it registers, the intake of each update (the
// allow-list of chats, the record of the chats seen, slash commands, chat
// texts handed to the alert pipeline as alerts), the commands and their
// reports, and the program's Telegram notifier (send_message).
//
// Files by theme: poller (the object, the loop, the Bot API requests), intake
// (updates and notifications), commands, reports, views (the poller over the
// real alert service and strategy runner).
//
// Every Bot API request goes to `telegram_api_base_url` + "/bot" + the token
// read at that moment + "/" + the method. The token is a secret: it appears
// in no log line (error texts are logged with it masked) and no chat message.
// The allow-list `telegram_allowed_chat_ids` is of chats: while it is empty
// no chat is served and nothing is sent.
//
// Everything runs on the event loop. Each update runs in a task of its own
// that nobody awaits and that keeps the poller alive (so the poller is always
// held by a shared_ptr).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/change.hpp"
#include "app/main/main.hpp"
#include "app/models.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class TaskRegistry;
}
namespace quillmoor::platform::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}

namespace quillmoor::app {

struct Settings;
class StateStore;
class AlertService;
class StrategyRunnerControl;

// What the poller uses of the alert service.
class TelegramServiceView {
 public:
  virtual ~TelegramServiceView() = default;
  // The global state store (meta key "telegram_seen_chat_ids").
  virtual StateStore& state() = 0;
  // The alert pipeline on an envelope (raw text only, from the bot).
  virtual platform::Task<ExecutionResult> process(AlertEnvelope envelope) = 0;
  // The portfolio snapshot.
  virtual platform::Task<Json> portfolio_status() = 0;
};

// What the commands use of the strategy runner.
class TelegramRunnerView {
 public:
  virtual ~TelegramRunnerView() = default;
  virtual Json status() = 0;
  // Checks, stores and applies the patch; answers status(). A refused patch
  // raises before anything changes.
  virtual Json update_runtime_config(const Json& patch) = 0;
  virtual platform::Task<Json> trigger_wallet_discovery_scan() = 0;
  virtual platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) = 0;
};

class TelegramPoller final : public TelegramPollerService, public std::enable_shared_from_this<TelegramPoller> {
 public:
  // The command table registered with setMyCommands: (command, description).
  static const std::vector<std::pair<std::string, std::string>>& BOT_COMMANDS();

  // Keeps the three; reads the seen chats from the state store (a stored
  // list: each element as text, trimmed, empty ones dropped; anything else
  // gives none). `strategy` may be null: a command that needs the runner then
  // ends as on an error, without a reply.
  TelegramPoller(Settings& settings, std::shared_ptr<TelegramServiceView> service,
                 std::shared_ptr<TelegramRunnerView> strategy);
  ~TelegramPoller() override;
  TelegramPoller(const TelegramPoller&) = delete;
  TelegramPoller& operator=(const TelegramPoller&) = delete;

  // ---- the loop and the transport (poller.cpp) ----

  // Returns at once without a token. Otherwise logs "Telegram poller
  // started.", opens the loop's client, registers the commands, then polls
  // getUpdates (timeout 25, offset) while `running`: each update moves
  // `offset` past it and starts its own task; a failure is logged and backed
  // off by its kind (1, 2, 4 … 60 s, reset by a successful poll; a read
  // time-out waits the poll interval; 409 ends polling). Ends when `running`
  // is cleared (stop, a cleared token, the conflict) and closes the client;
  // a cancel ends it at once.
  platform::Task<void> run() override;
  // Clears `running` and aborts the loop's open request; returns at once.
  // Update tasks already started run on.
  void stop() override;

  // Reads a getUpdates answer: each update of its `result` (none when the
  // member is missing), in order, moves `offset` past its update_id and goes
  // to `take`. Raises, after the updates before it, for an answer that is no
  // object, a result that is no list and an update without an integer
  // update_id (or one at the top of the 64-bit range).
  void _take_batch(const Json& answer, const std::function<void(const Json&)>& take);

  platform::Task<void> _sync_bot_commands(platform::net::HttpClient& client);
  // One sendMessage; a failure is logged ("Telegram send failed for %s: %s"),
  // never raised.
  platform::Task<void> _send_message_to_chat(platform::net::HttpClient& client, std::string chat_id,
                                             std::string text);
  // The commands' answer: one message to the chat, nothing without a token.
  platform::Task<void> _reply(std::string chat_id, std::string text);

  // ---- intake and notifications (intake.cpp) ----

  // One update: the allow-list, the seen-chat record, then a command or an
  // alert. Errors of a malformed update or of a command raise.
  platform::Task<void> _handle_update(Json update);
  // The notifier: the text to each target chat, one after the other.
  platform::Task<void> send_message(std::string text) override;
  // A token and at least one chat to send to.
  bool sends_messages() const override;
  // The allow-list in its order, each chat once.
  std::vector<std::string> _target_chat_ids() const;

  // ---- commands (commands.cpp) ----

  platform::Task<void> _handle_command(std::string chat_id, std::string text);
  // The first item as a decimal number above zero and finite, else none.
  static std::optional<double> _parse_positive_float(const std::vector<std::string>& args);

  // The commands the bot answers, each declared a change, a read or neither
  // (app/change.hpp): a command not in this table is answered "Unknown
  // command. Use /help.", and every change among them goes through the
  // change road (make_change), answered "Not changed: <the state's text>"
  // when it cannot be kept.
  struct Command {
    std::string_view name;
    Declared side;
  };
  static const std::vector<Command>& COMMAND_TABLE();
  // One patch of the runtime configuration on the change road; answers the
  // runner's status once it is on disk.
  platform::Task<Json> _change(Json patch);

  // ---- reports (reports.cpp) ----

  std::string _format_status();
  std::string _format_config();
  std::string _format_risk();

  // ---- state ----

  Settings& settings;
  std::shared_ptr<TelegramServiceView> service;
  std::shared_ptr<TelegramRunnerView> strategy;
  std::int64_t offset = 0;
  bool running = false;
  std::set<std::string> _seen_chat_ids;
  bool _conflict_logged = false;
  double _error_backoff = 1.0;
  // The loop's client: set only while run() polls.
  std::unique_ptr<platform::net::HttpClient> _client;

  // Time-outs per request phase, in seconds.
  double poll_timeout_seconds = 30.0;
  double send_timeout_seconds = 20.0;

 private:
  struct StopSignal;
  // Masks the token (the current one and the one of the last request) in a
  // text bound for the log.
  std::string _masked(std::string text) const;
  // The address of a Bot API method with the token of this moment.
  std::string _method_url(const char* method);
  // The loop's request, raced against stop(): stop() coming first aborts
  // its transfer and ends it with an error of its own.
  platform::Task<platform::net::HttpResponse> _loop_request(platform::net::HttpClient& client,
                                                            platform::net::HttpRequest request);
  // The client of replies and notifications, made on first use.
  std::shared_ptr<platform::net::HttpClient> _send_client();
  // One update's task: its errors end in one debug line.
  platform::Task<void> _run_update(Json update);
  TelegramRunnerView& _runner();

  std::shared_ptr<StopSignal> _stop;
  std::shared_ptr<platform::net::HttpClient> _sender;
  std::unique_ptr<platform::TaskRegistry> _updates;
  std::string _last_token;
};

// The poller over the application's alert service and strategy runner (null:
// none); the assembly's factory.
std::shared_ptr<TelegramPoller> make_telegram_poller(Settings& settings, AlertService& service,
                                                     StrategyRunnerControl* strategy);

}  // namespace quillmoor::app
