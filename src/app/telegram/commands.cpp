// TelegramPoller: the bot's commands.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/change.hpp"
#include "app/config.hpp"
#include "app/telegram/internal.hpp"
#include "app/telegram/telegram.hpp"
#include "platform/clock.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// Written by hand, apart from COMMAND_TABLE and the handler: a new command needs an entry in each.
// /help and /start are answered but not listed here.
constexpr const char* HELP_TEXT =
    "Commands:\n"
    "/status\n"
    "/config\n"
    "/signal on|off\n"
    "/copy on|off\n"
    "/whale on|off\n"
    "/monitor on|off\n"
    "/mode paper|live\n"
    "/risk\n"
    "/risk stoploss on|off <pct>\n"
    "/risk trail on|off <trigger_pct> <close_pct>\n"
    "/risk takeprofit on|off <price>\n"
    "/copy_size <usd>\n"
    "/whale_size <usd>\n"
    "/paper_balance <usd>\n"
    "/scan copy|discovery|whale|monitor\n"
    "/balance\n"
    "/pnl";

// Names the same targets as the help text. The handler also takes "wallet", which does the same as
// "copy" and "discovery".
constexpr const char* SCAN_USAGE = "Usage: /scan copy|discovery|whale|monitor";
constexpr const char* RISK_USAGE =
    "Usage: /risk | /risk stoploss on|off <pct> | /risk trail on|off <trigger_pct> <close_pct> | /risk takeprofit "
    "on|off <price>";

// The switches each toggle command sets.
struct Toggle {
  const char* command;
  // The configuration key to patch. The reply's label is made from it too, so renaming a key
  // changes what the chat reads.
  const char* key;
};
// A row here is enough for the handler to serve a toggle, but the command must also stand in
// COMMAND_TABLE or it is answered as unknown.
constexpr Toggle KEY_MAP[] = {
    {"/copy", "copy_enabled"},
    {"/whale", "whale_enabled"},
    {"/monitor", "whale_monitor_enabled"},
};

// The amounts each amount command sets.
struct AmountCommand {
  const char* command;
  const char* key;
  // The start of the reply; the amount with two decimals and a full stop are added to it, as in
  // "Copy order size set to $2.50."
  const char* reply;
};
// As with the toggles, each command here needs its entry in COMMAND_TABLE as well.
constexpr AmountCommand AMOUNT_COMMANDS[] = {
    {"/copy_size", "copy_order_usd_size", "Copy order size set to $"},
    {"/whale_size", "whale_order_usd_size", "Whale order size set to $"},
    {"/paper_balance", "paper_trading_initial_balance", "Paper balance set to $"},
};

const char* state_word(bool enabled) { return enabled ? "enabled" : "disabled"; }
std::string two_decimals(double x) { return value::format_fixed(x, 2); }

// The key as a label: words at underscores, each with its first letter in
// upper case and the rest in lower case ("whale_monitor_enabled" → "Whale
// Monitor Enabled").
std::string label_of(std::string_view key) {
  std::string spaced(key);
  for (auto& c : spaced)
    if (c == '_') c = ' ';
  // The words are joined by single spaces, so repeated or leading underscores in a key leave no
  // gaps in the label.
  std::string label;
  for (const auto& word : value::split_words(spaced)) {
    if (!label.empty()) label += ' ';
    // Cuts by code point and not by byte, so a first letter of several bytes would stay whole.
    label += value::to_upper(value::cp_slice(word, 0, 1)) + value::to_lower(value::cp_slice(word, 1));
  }
  return label;
}

// A count of the snapshot, cut toward zero.
long long snapshot_count(const Json& snapshot, const char* key) {
  const double figure = value::figure_or_zero(snapshot, key);
  // Converting a double that long long cannot hold is undefined behaviour, so such figures are
  // refused before the cast. The bound of 9.2e18 lies just below the type's largest value, about
  // 9.223e18; infinity and not-a-number are refused with them.
  if (!std::isfinite(figure) || std::fabs(figure) >= 9.2e18)
    throw platform::ValueError(std::string(key) + " is not a count: " + value::format_number(figure));
  // 7.9 becomes 7 and -7.9 becomes -7.
  return static_cast<long long>(std::trunc(figure));
}

Json patch_of(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json patch = Json::object();
  // A key given twice would keep its last value.
  for (const auto& [key, v] : entries) patch[key] = v;
  return patch;
}

}  // namespace

// The list of commands that may run, each declared as a read, a change or neither. _handle_command
// looks a command up here before its own branches, so a branch without an entry is never reached.
const std::vector<TelegramPoller::Command>& TelegramPoller::COMMAND_TABLE() {
  static const std::vector<Command> table = {
      {"/help", A_READ},
      {"/start", A_READ},
      {"/status", A_READ},
      {"/config", A_READ},
      {"/signal", A_CHANGE},
      {"/copy", A_CHANGE},
      {"/whale", A_CHANGE},
      {"/monitor", A_CHANGE},
      {"/mode", A_CHANGE},
      // Alone it reads the risk settings; with a subcommand it changes them.
      {"/risk", A_CHANGE},
      {"/copy_size", A_CHANGE},
      {"/whale_size", A_CHANGE},
      {"/paper_balance", A_CHANGE},
      {"/scan", neither("a scan: runs the copy strategy's own scan now, which keeps what it finds as its "
                        "scheduled runs do")},
      {"/balance", A_READ},
      {"/pnl", A_READ},
  };
  return table;
}

// The one path by which the commands change the configuration: the patch goes to the runner's
// update_runtime_config inside a change made with the settings. The answer is the runner's status
// record, which /mode reads and the other commands ignore.
platform::Task<Json> TelegramPoller::_change(Json patch) {
  TelegramRunnerView& runner = _runner();
  auto changing = make_change(settings, [&runner, patch = std::move(patch)]() -> platform::Task<Json> {
    co_return runner.update_runtime_config(patch);
  });
  co_return co_await std::move(changing);
}

// Reads the first argument only and ignores those after it. No argument, a text that is no number,
// "0", "-5", "inf" and "nan" all give none, which the callers answer with their usage line.
std::optional<double> TelegramPoller::_parse_positive_float(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::optional<double> number = value::parse_float(args.front());
  // Infinity and not-a-number never reach the runtime configuration.
  if (!number || !std::isfinite(*number) || *number <= 0.0) return std::nullopt;
  return number;
}

// Picks one branch by the command word, lets it do its work and set `reply`, then sends that
// single reply at the end. The parameters are taken by value so that they stay alive in the
// coroutine while it waits.
platform::Task<void> TelegramPoller::_handle_command(std::string chat_id, std::string text) {
  const std::vector<std::string> parts = value::split_words(text);
  // The command is matched in lower case, so "/Status" works. A blank message gives an empty
  // command, which is not in the table and is answered as unknown.
  const std::string command = parts.empty() ? std::string() : value::to_lower(parts.front());
  const std::vector<std::string> args = parts.empty() ? std::vector<std::string>()
                                                      : std::vector<std::string>(parts.begin() + 1, parts.end());
  // An argument that is missing reads as an empty text. It matches none of the accepted words, so
  // the branches reach their usage line without checking the count first.
  auto arg = [&args](std::size_t i) { return i < args.size() ? value::to_lower(args[i]) : std::string(); };
  auto on_off = [](const std::string& word) { return word == "on" || word == "off"; };

  std::string reply;
  // A change the state cannot keep is made by none of the commands: the chat
  // is told, and nothing has changed.
  // Only a command the table declares is run: any other is unknown.
  const auto& table = COMMAND_TABLE();
  const bool known =
      std::any_of(table.begin(), table.end(), [&command](const Command& c) { return c.name == command; });
  // Only ChangeNotSaved is turned into a reply. Any other exception, such as a refused patch
  // value, leaves this coroutine for its caller, and the reply at the end is not sent.
  try {
    if (!known) {
      reply = "Unknown command. Use /help.";
    } else if (command == "/help" || command == "/start") {
      reply = HELP_TEXT;
    } else if (command == "/status") {
      reply = _format_status();
    } else if (command == "/config") {
      reply = _format_config();
    } else if (command == "/signal") {
      if (!on_off(arg(0))) {
        reply = "Usage: /signal on|off";
      } else {
        const bool enabled = arg(0) == "on";
        auto changing = _change(patch_of({{"telegram_notify_signals", enabled}}));
        // The change is awaited before the reply is written, so the chat reads of success only
        // once the update has ended without an error. The other changing branches keep the same
        // order.
        co_await std::move(changing);
        reply = std::string("Signal notifications ") + state_word(enabled) + ".";
      }
    } else if (auto toggle = std::find_if(std::begin(KEY_MAP), std::end(KEY_MAP),
                                          [&](const Toggle& t) { return command == t.command; });
               toggle != std::end(KEY_MAP)) {
      if (!on_off(arg(0))) {
        reply = "Usage: " + command + " on|off";
      } else {
        const bool enabled = arg(0) == "on";
        auto changing = _change(patch_of({{toggle->key, enabled}}));
        co_await std::move(changing);
        // "/whale on" gives "Whale Enabled enabled."
        reply = label_of(toggle->key) + " " + state_word(enabled) + ".";
      }
    } else if (command == "/mode") {
      if (arg(0) != "paper" && arg(0) != "live") {
        reply = "Usage: /mode paper|live";
      } else {
        // Paper trading is dry_run true and live trading is dry_run false.
        auto changing = _change(patch_of({{"dry_run", arg(0) == "paper"}}));
        const Json status = co_await std::move(changing);
        if (!status.is_object()) throw std::invalid_argument("the runtime update answered no status map");
        auto it = status.find("dry_run");
        // The reply names the mode found in the status after the update, not the one asked for. A
        // record without dry_run is read as paper.
        const bool effective_dry_run = it == status.end() || value::truthy(*it);
        reply = std::string("Mode set to ") + (effective_dry_run ? "PAPER" : "LIVE") + ".";
      }
    } else if (command == "/risk") {
      const std::string subcommand = arg(0);
      // Read before the arguments are checked, so a missing or misspelt word counts as false here.
      // That value is never used: each subcommand checks on_off(arg(1)) before it makes a patch.
      const bool enabled = arg(1) == "on";
      if (args.empty()) {
        reply = _format_risk();
      } else if (subcommand == "stoploss") {
        const char* usage = "Usage: /risk stoploss on|off <pct>";
        // The count is tested first because the range from begin() + 2 needs at least two
        // arguments. For "/risk stoploss on 12.5" the arguments are stoploss, on and 12.5; the
        // range starts at 12.5, and the reply ends "enabled at 12.50%."
        const auto pct = args.size() < 3 || !on_off(arg(1))
                             ? std::nullopt
                             : _parse_positive_float(std::vector<std::string>(args.begin() + 2, args.end()));
        if (!pct) {
          reply = usage;
        } else {
          // The switch and its percentage travel in one patch, so they are accepted or refused
          // together. The percentage is required for "off" as well and is stored then too.
          auto changing = _change(patch_of({{"hard_stop_loss_enabled", enabled}, {"hard_stop_loss_pct", *pct}}));
          co_await std::move(changing);
          reply = std::string("Hard stop loss ") + state_word(enabled) + " at " + two_decimals(*pct) + "%.";
        }
      } else if (subcommand == "trail") {
        const char* usage = "Usage: /risk trail on|off <trigger_pct> <close_pct>";
        // Guards args[2] and args[3] below, which may be read only when four arguments are there.
        const bool shaped = args.size() >= 4 && on_off(arg(1));
        const auto trigger = shaped ? _parse_positive_float({args[2]}) : std::nullopt;
        const auto close = shaped ? _parse_positive_float({args[3]}) : std::nullopt;
        // One bad number refuses the whole command, so a trigger is never set without its close
        // percentage. Only the sign and finiteness are checked here; other limits are left to the
        // runtime update.
        if (!trigger || !close) {
          reply = usage;
        } else {
          auto changing = _change(patch_of({{"trailing_stop_enabled", enabled},
                                            {"trailing_stop_trigger_pct", *trigger},
                                            {"trailing_stop_close_pct", *close}}));
          co_await std::move(changing);
          reply = std::string("Trailing stop ") + state_word(enabled) + " (trigger " + two_decimals(*trigger) +
                  "%, close " + two_decimals(*close) + "%).";
        }
      } else if (subcommand == "takeprofit") {
        const char* usage = "Usage: /risk takeprofit on|off <price>";
        // The count is tested before args[2] is read, since the conditional evaluates only the
        // branch it chooses.
        const auto price = args.size() >= 3 && on_off(arg(1)) ? _parse_positive_float({args[2]}) : std::nullopt;
        if (!price) {
          reply = usage;
        } else {
          auto changing = _change(
              patch_of({{"hard_take_profit_enabled", enabled}, {"hard_take_profit_price", *price}}));
          co_await std::move(changing);
          reply = std::string("Hard take profit ") + state_word(enabled) + " at $" + two_decimals(*price) + ".";
        }
      } else {
        reply = RISK_USAGE;
      }
    } else if (auto amount = std::find_if(std::begin(AMOUNT_COMMANDS), std::end(AMOUNT_COMMANDS),
                                          [&](const AmountCommand& a) { return command == a.command; });
               amount != std::end(AMOUNT_COMMANDS)) {
      const auto size = _parse_positive_float(args);
      if (!size) {
        reply = "Usage: " + command + " <usd>";
      } else {
        // The patch carries the number as it was read, while the reply shows two decimals: 0.001
        // is sent as 0.001 but shown as $0.00.
        auto changing = _change(patch_of({{amount->key, *size}}));
        co_await std::move(changing);
        reply = amount->reply + two_decimals(*size) + ".";
      }
    } else if (command == "/scan") {
      const std::string target = arg(0);
      // All three words start the same wallet discovery scan; they differ only in the word
      // repeated in the reply.
      if (target == "copy" || target == "discovery" || target == "wallet") {
        auto scanning = _runner().trigger_wallet_discovery_scan();
        // The scan's task is awaited, so the reply goes out after that task has ended, and an
        // error in it prevents the reply.
        co_await std::move(scanning);
        reply = "Scan triggered: " + target + ".";
      } else if (target == "whale" || target == "monitor") {
        // No wallet is named, which the runner's call allows through its optional argument.
        auto scanning = _runner().trigger_whale_monitor_scan(std::nullopt);
        co_await std::move(scanning);
        reply = "Scan triggered: " + target + ".";
      } else {
        reply = SCAN_USAGE;
      }
    } else if (command == "/balance") {
      auto reading = service->portfolio_status();
      const Json snapshot = co_await std::move(reading);
      // Four decimals here, against two for the same balance under /pnl.
      reply = "Available balance: $" +
              value::format_fixed(value::figure_or_zero(snapshot, "available_balance_usdc"), 4);
    } else if (command == "/pnl") {
      auto reading = service->portfolio_status();
      const Json snapshot = co_await std::move(reading);
      const double available = value::figure_or_zero(snapshot, "available_balance_usdc");
      const double position_size = value::figure_or_zero(snapshot, "total_position_size");
      const double open_pnl = value::figure_or_zero(snapshot, "total_cash_pnl");
      const double realized_pnl = value::figure_or_zero(snapshot, "total_realized_pnl");
      // The rate is taken as a fraction: 0.625 is shown as 62.50%.
      const double profitability = value::figure_or_zero(snapshot, "closed_positions_success_rate") * 100.0;
      // Both counts go through snapshot_count, so a figure that cannot be a count ends the command
      // with an error instead of printing a meaningless number.
      const long long closed_total = snapshot_count(snapshot, "closed_positions_total");
      const long long closed_positive = snapshot_count(snapshot, "closed_positions_positive");
      const std::string now =
          value::format_iso_local(value::instant_from_seconds(platform::now()), value::TimeSpec::Seconds);
      // Net worth is the free balance plus the size of the positions: 100 and 25.5 give $125.50.
      // The open PnL is shown but not added. Both PnL figures always carry a sign, which follows
      // the dollar mark, as in "$+3.20".
      reply = "PnL Snapshot\n"
              "Net Worth: $" + two_decimals(available + position_size) + "\n"
              "Balance: $" + two_decimals(available) + "\n"
              "Positions: $" + two_decimals(position_size) + "\n"
              "Open PnL: $" + value::c_format("%+.2f", open_pnl) + "\n"
              "Realized PnL: $" + value::c_format("%+.2f", realized_pnl) + "\n"
              "Profitability: " + two_decimals(profitability) + "% (" + std::to_string(closed_positive) + "/" +
              std::to_string(closed_total) + " winning closes)\n"
              "Time: " + now;
    }
  } catch (const ChangeNotSaved& e) {
    // The failed change threw before its branch set a reply, so this text is the only answer the
    // chat gets.
    reply = std::string("Not changed: ") + platform::error_text(e);
  }
  // Sent after the try block because C++ allows no co_await inside a catch handler; the handler
  // only prepares the text. A failure to send is therefore not caught here either.
  auto replying = _reply(std::move(chat_id), std::move(reply));
  co_await std::move(replying);
}

}  // namespace quillmoor::app
