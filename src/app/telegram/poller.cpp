// TelegramPoller: the object, the long-poll loop and the Bot API requests.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "app/telegram/internal.hpp"
#include "app/telegram/telegram.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/tasks.hpp"
#include "platform/value/json.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace asio = boost::asio;
namespace net = platform::net;
namespace value = platform::value;
using telegram_internal::error_text;
using telegram_internal::has_token;
using telegram_internal::log;

namespace {

// Doubling from 1.0 gives waits of 1, 2, 4, 8, 16 and 32 seconds; the next would be 64 and is held
// at 60 from then on.
constexpr double MAX_BACKOFF_SECONDS = 60.0;
// Sent as the `timeout` of getUpdates, so the server may hold a quiet poll for 25 seconds. Keep it
// below poll_timeout_seconds (30 by default): otherwise an idle poll would end as a read time-out
// and not as an empty batch.
constexpr const char* LONG_POLL_SECONDS = "25";
constexpr const char* TOKEN_MASK = "[REDACTED]";

// The loop's request ended by stop() before its answer came.
struct PollStopped {};

// The answer of a request, or the error it failed with.
struct Attempt {
  // One of the two is filled: the response on success, with a null error, or the error alone.
  std::optional<net::HttpResponse> response;
  std::exception_ptr error;
};

// Turns a failure into a plain value for the race in _loop_request. The `||` of awaitables waits
// for the first side that succeeds, so a request that threw there would leave the race waiting on
// a timer that does not expire.
platform::Task<Attempt> attempt(net::HttpClient& client, net::HttpRequest request) {
  try {
    auto requesting = client.request(std::move(request));
    net::HttpResponse response = co_await std::move(requesting);
    co_return Attempt{std::move(response), nullptr};
  } catch (...) {
    auto error = std::current_exception();
    // A cancel is not an outcome of the request: it goes on as an exception, so that the
    // surrounding task ends too.
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    co_return Attempt{std::nullopt, error};
  }
}

// Every phase of a request bounded by `seconds`; a slow but steady answer is
// not cut off.
void bound_phases(net::HttpRequest& request, double seconds) {
  request.with_timeout(seconds);
  // Clears the limit on the request as a whole, and so has to come after with_timeout; the limits
  // per phase stay.
  request.timeout.reset();
  // A redirect comes back as the answer itself, so the request, with the token in its path, goes
  // to no address but the one built here.
  request.follow_redirects = false;
}

// offset of the next request after `update`: its update_id plus one.
std::int64_t offset_after(const Json& update) {
  if (!update.is_object()) throw std::invalid_argument("Telegram update is not an object");
  auto it = update.find("update_id");
  if (it == update.end()) throw std::invalid_argument("Telegram update without update_id");
  // Checked before the signed read below: an unsigned value above the signed range would turn
  // negative there. The maximum itself is refused as well, because adding one to it would
  // overflow.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() >= static_cast<std::uint64_t>(INT64_MAX))
    throw platform::ValueError("update_id out of range: " + value::literal(*it));
  if (!it->is_number_integer()) throw platform::ValueError("update_id is not an integer: " + value::literal(*it));
  const std::int64_t id = it->get<std::int64_t>();
  if (id == std::numeric_limits<std::int64_t>::max())
    throw platform::ValueError("update_id out of range: " + value::literal(*it));
  // The next getUpdates names the first update still wanted: after update_id 9 it asks for offset
  // 10, which also confirms 9 to the server.
  return id + 1;
}

}  // namespace

// stop()'s signal to the loop's open request: a timer that never expires and
// that stop() cancels.
struct TelegramPoller::StopSignal {
  asio::steady_timer timer{platform::loop(), std::chrono::steady_clock::time_point::max()};
  // Needed beside the timer: cancelling a timer that nobody waits on leaves no trace, so a stop()
  // between two requests is noticed through this flag when the next one begins.
  bool stopped = false;
};

// Built on the first call and kept. Its order is the order of the registered list and of the names
// in the sync's log line.
const std::vector<std::pair<std::string, std::string>>& TelegramPoller::BOT_COMMANDS() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"status", "Show bot status"},
      {"config", "Show runtime config"},
      {"signal", "Toggle Telegram signals"},
      {"copy", "Toggle copy trading"},
      {"whale", "Toggle whale trading"},
      {"monitor", "Toggle whale monitor"},
      {"mode", "Switch paper or live mode"},
      {"risk", "Inspect or change risk settings"},
      {"copy_size", "Set copy order size"},
      {"whale_size", "Set whale order size"},
      {"paper_balance", "Set paper balance"},
      {"scan", "Trigger a manual scan"},
      {"balance", "Show wallet balance"},
      {"pnl", "Show PnL snapshot"},
  };
  return table;
}

TelegramPoller::TelegramPoller(Settings& settings_, std::shared_ptr<TelegramServiceView> service_,
                               std::shared_ptr<TelegramRunnerView> strategy_)
    : settings(settings_),
      service(std::move(service_)),
      strategy(std::move(strategy_)),
      _updates(std::make_unique<platform::TaskRegistry>()) {
  // Goes through the member because the parameter has been moved from. `service` must not be null
  // here, while a null `strategy` is accepted until a command needs it.
  const Json stored = service->state().get_meta("telegram_seen_chat_ids");
  if (stored.is_array()) {
    for (const auto& item : stored) {
      const std::string text(value::strip(value::to_text(item)));
      // Being a set, it keeps one entry for texts that are equal after trimming, such as "42" and
      // " 42".
      if (!text.empty()) _seen_chat_ids.insert(text);
    }
  }
}

// Defined here because the header only forward-declares HttpClient and TaskRegistry, and a
// unique_ptr needs the complete type to destroy its object.
TelegramPoller::~TelegramPoller() = default;

std::string TelegramPoller::_masked(std::string text) const {
  auto mask = [&text](const std::string& token) {
    // An empty token would match at every position, and the text would grow by one mask per step
    // without end.
    if (token.empty()) return;
    // The search goes on behind the inserted mask, so the mask is not scanned itself and the loop
    // ends even for a token that is part of it.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + std::string(TOKEN_MASK).size()))
      text.replace(at, token.size(), TOKEN_MASK);
  };
  if (has_token(settings)) mask(*settings.telegram_bot_token);
  // The setting may have changed or been cleared while a request was open; the error of that
  // request can still carry the token it was sent with.
  mask(_last_token);
  return text;
}

std::string TelegramPoller::_method_url(const char* method) {
  // Recorded before the address exists, so that _masked knows the token by the time an error text
  // can contain it.
  _last_token = settings.telegram_bot_token.value_or("");
  std::string base = settings.telegram_api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With trailing slashes removed, a base of "x//", the token "T" and "getUpdates" give
  // "x/botT/getUpdates".
  return base + "/bot" + _last_token + "/" + method;
}

std::shared_ptr<net::HttpClient> TelegramPoller::_send_client() {
  if (!_sender) {
    net::HttpClientOptions options;
    // Read once, when the client is made. A later change of send_timeout_seconds still reaches
    // each message through bound_phases, but not this option.
    options.connect_timeout = send_timeout_seconds;
    options.thread_name = "telegram_send";
    _sender = std::make_shared<net::HttpClient>(options);
  }
  return _sender;
}

// Commands and reports reach the runner through this check, so a poller built without one raises a
// readable error instead of following a null pointer.
TelegramRunnerView& TelegramPoller::_runner() {
  if (!strategy) throw std::runtime_error("No strategy runner is available for Telegram commands.");
  return *strategy;
}

void TelegramPoller::stop() {
  // Cleared first, so the loop ends at its next check even if cancelling the timer throws. A wait
  // between two polls is not cut short: the loop sees the change once that wait is over.
  running = false;
  try {
    // Null unless run() is active, since its Closing guard resets it.
    if (_stop) {
      _stop->stopped = true;
      _stop->timer.cancel();
    }
  } catch (...) {
    // Nothing to do: the loop ends at its next check of `running`.
  }
}

platform::Task<net::HttpResponse> TelegramPoller::_loop_request(net::HttpClient& client, net::HttpRequest request) {
  // A copy of its own keeps the signal and its timer alive through the race, whatever happens to
  // the member meanwhile.
  std::shared_ptr<StopSignal> stop = _stop;
  using namespace asio::experimental::awaitable_operators;
  if (!stop) {
    auto requesting = client.request(std::move(request));
    co_return co_await std::move(requesting);
  }
  // Covers a stop() that came after the signal was made but before this request began, when there
  // was no wait to cancel.
  if (stop->stopped) throw PollStopped{};
  // The signal is a parameter and not a capture: a coroutine's frame holds its parameters, while
  // captures live in the lambda object. redirect_error lets the cancelled wait return normally,
  // which is what makes it count as a success and win the race.
  auto stopped = [](std::shared_ptr<StopSignal> s) -> platform::Task<void> {
    boost::system::error_code ignored;
    auto waiting = s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  };
  auto requesting = attempt(client, std::move(request));
  auto stopping = stopped(stop);
  // The side that finishes first cancels the other, so a won stop aborts the transfer and an
  // answer ends the wait on the timer.
  auto racing = std::move(requesting) || std::move(stopping);
  auto outcome = co_await std::move(racing);
  // A cancel of the task also ends the wait on the timer: let it through.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  // Index 1 is the wait on the timer. Its expiry is at the end of time, so it ended because stop()
  // cancelled it.
  if (outcome.index() == 1) throw PollStopped{};
  Attempt& done = std::get<0>(outcome);
  // Thrown again with its original type, which run() needs to tell a ReadTimeout from other
  // failures.
  if (done.error) std::rethrow_exception(done.error);
  co_return std::move(*done.response);
}

platform::Task<void> TelegramPoller::_sync_bot_commands(net::HttpClient& client) {
  Json commands = Json::array();
  Json names = Json::array();
  for (const auto& [command, description] : BOT_COMMANDS()) {
    Json entry = Json::object();
    entry["command"] = command;
    entry["description"] = description;
    commands.push_back(std::move(entry));
    names.push_back(command);
  }
  Json default_scope = Json::object();
  default_scope["commands"] = commands;
  // Copied before the scope is added, so the first body carries the commands alone and the second
  // the same commands plus the scope.
  Json private_chats = default_scope;
  Json scope = Json::object();
  scope["type"] = "all_private_chats";
  private_chats["scope"] = std::move(scope);

  std::optional<std::string> failure;
  try {
    for (const Json* body : {&default_scope, &private_chats}) {
      net::HttpRequest request;
      request.method = "POST";
      request.url = _method_url("setMyCommands");
      request.headers.add("Content-Type", "application/json");
      request.body = value::dump_json(*body);
      bound_phases(request, poll_timeout_seconds);
      auto sending = _loop_request(client, std::move(request));
      net::HttpResponse response = co_await std::move(sending);
      // An error status leaves the loop over the two bodies, so after a failed first request the
      // second is not sent.
      response.raise_for_status();
    }
    log().info("Telegram bot commands synced: {}", value::literal(names));
  } catch (const PollStopped&) {
    // stop() came first: nothing failed.
  } catch (...) {
    auto error = std::current_exception();
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    failure = error_text(error);
  }
  // A failed sync ends in this warning and not in an exception, so run() goes on to polling.
  if (failure) log().warning("Telegram command sync failed: {}", _masked(*failure));
}

platform::Task<void> TelegramPoller::_send_message_to_chat(net::HttpClient& client, std::string chat_id,
                                                           std::string text) {
  std::optional<std::string> failure;
  try {
    Json body = Json::object();
    // Copied, not moved: the warning at the end still needs the chat id. The text is not used
    // again and can be moved.
    body["chat_id"] = chat_id;
    body["text"] = std::move(text);
    net::HttpRequest request;
    request.method = "POST";
    request.url = _method_url("sendMessage");
    request.headers.add("Content-Type", "application/json");
    request.body = value::dump_json(body);
    bound_phases(request, send_timeout_seconds);
    auto sending = client.request(std::move(request));
    net::HttpResponse response = co_await std::move(sending);
    response.raise_for_status();
  } catch (...) {
    auto error = std::current_exception();
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    failure = error_text(error);
  }
  if (failure) log().warning("Telegram send failed for {}: {}", chat_id, _masked(*failure));
}

platform::Task<void> TelegramPoller::_reply(std::string chat_id, std::string text) {
  if (!has_token(settings)) co_return;
  // This local share keeps the client alive while the send is suspended; _send_message_to_chat
  // holds just a reference.
  std::shared_ptr<net::HttpClient> client = _send_client();
  auto sending = _send_message_to_chat(*client, std::move(chat_id), std::move(text));
  co_await std::move(sending);
}

void TelegramPoller::_take_batch(const Json& answer, const std::function<void(const Json&)>& take) {
  if (!answer.is_object()) throw std::invalid_argument("Telegram getUpdates answer is not a JSON object");
  auto result = answer.find("result");
  if (result == answer.end()) return;
  if (!result->is_array()) throw std::invalid_argument("Telegram getUpdates result is not a list");
  for (const auto& update : *result) {
    // Set before `take`, so an error from it does not bring the same update back. A malformed
    // update throws before the assignment: after update 3 and then one without an id, the offset
    // stays at 4.
    offset = offset_after(update);
    take(update);
  }
}

// The outer frame of the task that run() spawns for an update. Errors stop here, so a bad update
// neither reaches the poll loop nor changes its back-off.
platform::Task<void> TelegramPoller::_run_update(Json update) {
  // The task keeps the poller alive until the update is handled.
  std::shared_ptr<TelegramPoller> keep = weak_from_this().lock();
  std::optional<std::string> failure;
  try {
    auto handling = _handle_update(std::move(update));
    co_await std::move(handling);
  } catch (...) {
    auto error = std::current_exception();
    if (platform::is_cancellation(error)) std::rethrow_exception(error);
    failure = error_text(error);
  }
  if (failure) log().debug("Telegram update failed: {}", _masked(*failure));
}

// Sets up the client and the stop signal, syncs the commands, then repeats: check the token, poll,
// hand out the batch, and wait according to what went wrong.
platform::Task<void> TelegramPoller::run() {
  if (!has_token(settings)) co_return;
  running = true;
  log().info("Telegram poller started.");

  net::HttpClientOptions options;
  options.connect_timeout = poll_timeout_seconds;
  options.thread_name = "telegram_poll";
  _client = std::make_unique<net::HttpClient>(options);
  // Made anew for each run, because a signal that was stopped once stays stopped.
  _stop = std::make_shared<StopSignal>();
  // However the loop ends (its end, an error, a cancel): no client after it.
  struct Closing {
    TelegramPoller* poller;
    ~Closing() {
      poller->_stop.reset();
      poller->_client.reset();
    }
  } closing{this};

  auto syncing = _sync_bot_commands(*_client);
  co_await std::move(syncing);

  // The handlers below only choose the next step, and the wait happens after them: C++ does not
  // allow co_await inside a catch handler.
  enum class Next { poll, wait_interval, back_off, end };
  while (running) {
    // Checked each round, since the settings can change while a poll is open.
    if (!has_token(settings)) {
      log().info("Telegram token cleared. Stopping poller.");
      running = false;
      break;
    }
    Next next = Next::poll;
    try {
      net::HttpRequest request;
      request.method = "GET";
      request.url = _method_url("getUpdates");
      request.query = {{"timeout", LONG_POLL_SECONDS}, {"offset", std::to_string(offset)}};
      bound_phases(request, poll_timeout_seconds);
      auto polling = _loop_request(*_client, std::move(request));
      net::HttpResponse response = co_await std::move(polling);
      response.raise_for_status();
      _take_batch(response.json(),
                  [this](const Json& update) { _updates->spawn("telegram_update", _run_update(update)); });
      // Reached once the whole batch has been read, so an answer that arrives but cannot be parsed
      // counts as a failure and keeps the longer wait.
      _error_backoff = 1.0;
    } catch (const PollStopped&) {
      next = Next::end;
    } catch (const net::ReadTimeout&) {
      log().warning("Telegram poll timeout. Continuing polling loop.");
      next = Next::wait_interval;
    } catch (const net::HTTPStatusError& e) {
      if (e.status() == 409) {
        // The flag outlasts the run, so starting the same poller again into the same conflict adds
        // no second line.
        if (!_conflict_logged) {
          log().error(
              "Telegram polling conflict (409). Another process is using this bot token for getUpdates. Stopping "
              "Telegram poller to prevent log spam.");
          _conflict_logged = true;
        }
        running = false;
        next = Next::end;
      } else {
        log().warning("Telegram poll HTTP error: {}. Backing off for {}s.", _masked(platform::error_text(e)),
                      value::c_format("%.1f", _error_backoff));
        next = Next::back_off;
      }
    } catch (...) {
      auto error = std::current_exception();
      if (platform::is_cancellation(error)) std::rethrow_exception(error);
      // A dropped connection included: polling goes on unless stopped.
      if (running) {
        log().warning("Telegram poll failed: {}. Backing off for {}s.", _masked(error_text(error)),
                      value::c_format("%.1f", _error_backoff));
        next = Next::back_off;
      } else {
        next = Next::end;
      }
    }
    if (next == Next::end) break;
    if (next == Next::wait_interval) {
      auto waiting = platform::sleep_seconds(settings.telegram_poll_interval_seconds);
      co_await std::move(waiting);
    } else if (next == Next::back_off) {
      auto waiting = platform::sleep_seconds(_error_backoff);
      co_await std::move(waiting);
      // Doubled after the wait, so the time named in the warning is the time waited, and the next
      // failure waits twice as long.
      _error_backoff = std::min(_error_backoff * 2.0, MAX_BACKOFF_SECONDS);
    }
  }
}

}  // namespace quillmoor::app
