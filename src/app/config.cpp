#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <variant>

#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "app/validators.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/file_read.hpp"
#include "platform/value/number.hpp"
#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

extern char** environ;

namespace quillmoor::app {

namespace fs = std::filesystem;
namespace value = platform::value;
using platform::value::format_number;

namespace {

// ---- the key table as data ---------------------------------------------------

template <class T>
using Member = T Settings::*;
using AnyMember = std::variant<Member<setting_types::text>, Member<setting_types::optional_text>,
                               Member<setting_types::flag>, Member<setting_types::whole_number>,
                               Member<setting_types::decimal>, Member<setting_types::optional_decimal>,
                               Member<setting_types::path>, Member<setting_types::text_list>,
                               Member<setting_types::five_flags>>;

struct Entry {
  SettingKey key;
  AnyMember member;
};

constexpr bool is_secret_open = false;
constexpr bool is_secret_secret = true;

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
#define QUILLMOOR_SETTINGS_ENTRY(kind, name, secrecy, ...) \
  Entry{SettingKey{#name, SettingKind::kind, is_secret_##secrecy}, AnyMember(&Settings::name)},
      QUILLMOOR_SETTINGS_KEYS(QUILLMOOR_SETTINGS_ENTRY)
#undef QUILLMOOR_SETTINGS_ENTRY
  };
  return table;
}

const Entry* find_entry(std::string_view name) {
  static const std::map<std::string_view, const Entry*> index = [] {
    std::map<std::string_view, const Entry*> m;
    for (const auto& e : entries()) m.emplace(e.key.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---- conversion ----------------------------------------------------------------

struct Refused {
  std::string reason;
};

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether a value's text looks like a key or a token: 64 hex digits (with or
// without "0x"), or more than 40 characters without white space.
bool looks_like_secret(std::string_view text) {
  const std::string_view digits = platform::crypto::strip_hex_prefix(text);
  if (digits.size() == 64 && is_hex_text(digits)) return true;
  if (value::cp_length(text) <= 40) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = value::decode_utf8(text, pos);
    if (value::is_space(ch.cp)) return false;
    pos += ch.len;
  }
  return true;
}

constexpr std::ptrdiff_t kShownCharacters = 80;

// A value as an error text shows it: "[REDACTED]" for a secret key's value
// and for one that looks like a key or token, else its literal form with at
// most 80 characters of its text ("..." marks a cut).
std::string shown(const SettingKey& key, const Json& v) {
  if (key.secret) return "[REDACTED]";
  const std::string text = v.is_string() ? v.get<std::string>() : value::literal(v);
  if (looks_like_secret(text)) return "[REDACTED]";
  if (value::cp_length(text) <= static_cast<std::size_t>(kShownCharacters)) return value::literal(v);
  const std::string cut = value::cp_slice(text, 0, kShownCharacters);
  return (v.is_string() ? value::literal(Json(cut)) : cut) + "...";
}

[[noreturn]] void refuse(const SettingKey& key, const Json& v, std::string_view what) {
  throw Refused{shown(key, v) + " is not " + std::string(what)};
}

const std::string& need_text(const SettingKey& key, const Json& v, std::string_view what) {
  if (!v.is_string()) refuse(key, v, what);
  return v.get_ref<const std::string&>();
}

// Numbers and flags follow the record reader's rules: numeric text, and the
// words "1", "true", "t", "yes", "y", "on" / "0", "false", "f", "no", "n",
// "off" in any case; a flag is never a number and a number never a flag.
// A decimal key takes finite values only: "inf", "-inf" and "nan" (and text
// beyond the double range) are refused.
double to_decimal(const SettingKey& key, const Json& v) {
  auto d = value::read_as<double>(v);
  if (!d) refuse(key, v, "a number");
  if (!std::isfinite(*d)) refuse(key, v, "a finite number");
  return *d;
}

template <class T>
T convert_to(const SettingKey& key, const Json& v);

// A key that takes only a few words, as its readers compare them: trimmed
// and lower-cased, or upper-cased. The word is stored in that form.
struct Choice {
  std::string_view key;
  bool upper;
  std::span<const std::string_view> words;
};

constexpr std::string_view VOTE_MODES[] = {"log_only", "enforce"};
constexpr std::array<std::string_view, 2 + LEADERBOARD_MIX_CATEGORIES.size()> LEADERBOARD_CATEGORIES = [] {
  std::array<std::string_view, 2 + LEADERBOARD_MIX_CATEGORIES.size()> words{"MIX", "OVERALL"};
  for (std::size_t i = 0; i < LEADERBOARD_MIX_CATEGORIES.size(); ++i) words[2 + i] = LEADERBOARD_MIX_CATEGORIES[i];
  return words;
}();
constexpr std::string_view LEADERBOARD_PERIODS[] = {"DAY", "WEEK", "MONTH", "ALL"};

constexpr Choice CHOICES[] = {
    {"ai_confluence_mode", false, VOTE_MODES},
    {"discovery_leaderboard_category", true, LEADERBOARD_CATEGORIES},
    {"discovery_leaderboard_time_period", true, LEADERBOARD_PERIODS},
};

template <>
setting_types::text convert_to(const SettingKey& key, const Json& v) {
  const std::string& text = need_text(key, v, "text");
  for (const Choice& choice : CHOICES) {
    if (choice.key != key.name) continue;
    const std::string_view trimmed = value::strip(text);
    std::string word = choice.upper ? value::to_upper(trimmed) : value::to_lower(trimmed);
    if (std::find(choice.words.begin(), choice.words.end(), word) != choice.words.end()) return word;
    std::string words;
    for (std::string_view w : choice.words) words += (words.empty() ? "" : ", ") + value::quote_literal(w);
    throw Refused{shown(key, v) + " is not one of " + words};
  }
  return text;
}

template <>
setting_types::optional_text convert_to(const SettingKey& key, const Json& v) {
  if (key.name == "release_feed_url") {
    if (v.is_null()) return _normalize_builtin_url_defaults(std::nullopt);
    return _normalize_builtin_url_defaults(need_text(key, v, "text"));
  }
  if (v.is_null()) return std::nullopt;
  const std::string& text = need_text(key, v, "text or null");
  // A secret set by hand is kept as its length is counted, trimmed: a web
  // client's header never carries the blanks around it. The wallet's key and
  // address are kept as the vault keeps them, trimmed.
  if (key.name == "management_api_key" || key.name == "alert_secret" || key.name == "ziva_private_key" ||
      key.name == "ziva_funder")
    return std::string(value::strip(text));
  return text;
}

template <>
setting_types::flag convert_to(const SettingKey& key, const Json& v) {
  if (auto b = value::read_as<bool>(v)) return *b;
  refuse(key, v, "a true/false value");
}

template <>
setting_types::whole_number convert_to(const SettingKey& key, const Json& v) {
  if (auto i = value::read_as<std::int64_t>(v)) return *i;
  refuse(key, v, "a whole number");
}

template <>
setting_types::decimal convert_to(const SettingKey& key, const Json& v) {
  return to_decimal(key, v);
}

template <>
setting_types::optional_decimal convert_to(const SettingKey& key, const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string() && value::strip(v.get_ref<const std::string&>()).empty()) return std::nullopt;
  return to_decimal(key, v);
}

template <>
setting_types::path convert_to(const SettingKey& key, const Json& v) {
  return fs::path(need_text(key, v, "a path text"));
}

template <>
setting_types::text_list convert_to(const SettingKey& key, const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return _split_csv(v.get_ref<const std::string&>());
  if (!v.is_array()) refuse(key, v, "a list of texts");
  setting_types::text_list out;
  for (const auto& item : v) {
    if (!item.is_string()) refuse(key, v, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <>
setting_types::five_flags convert_to(const SettingKey& key, const Json& v) {
  if (!v.is_null() && !v.is_string() && !v.is_array()) refuse(key, v, "a list of five flags");
  return _parse_bool_list(v);
}

Json as_json(const setting_types::text& v) { return v; }
Json as_json(const setting_types::optional_text& v) { return v ? Json(*v) : Json(nullptr); }
Json as_json(setting_types::flag v) { return v; }
Json as_json(setting_types::whole_number v) { return v; }
Json as_json(setting_types::decimal v) { return v; }
Json as_json(const setting_types::optional_decimal& v) { return v ? Json(*v) : Json(nullptr); }
Json as_json(const setting_types::path& v) { return v.string(); }
Json as_json(const setting_types::text_list& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
Json as_json(const setting_types::five_flags& v) {
  Json out = Json::array();
  for (bool b : v) out.push_back(b);
  return out;
}

// Converts and assigns one key; throws Refused.
void assign(Settings& s, const Entry& e, const Json& v) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        s.*member = convert_to<T>(e.key, v);
      },
      e.member);
}

// ---- limits and record rules -------------------------------------------------

// The range a number key is held to: a lower bound and an optional upper
// one, each open (the value must lie strictly inside) or closed.
struct Range {
  std::string_view key;
  double low;
  bool low_open;
  std::optional<double> high;
  bool high_open;
};

constexpr bool OPEN = true, CLOSED = false;
constexpr double DAY_SECONDS = 86400.0, HOUR_SECONDS = 3600.0, MONTH_HOURS = 720.0;
constexpr double YEAR_SECONDS = 31536000.0, MONTH_MINUTES = 43200.0, TEN_YEARS_HOURS = 87600.0;
// The most of an amount of money in USD, of a gain in percent (a price that
// rises from 0.01 to 1 gains 9,900 %), of wallets, rows or positions, and of
// a wallet's trades.
constexpr double MOST_USD = 1e9, MOST_PCT = 10000.0, MOST_COUNT = 1000.0, MOST_TRADES = 1e7;

// Every range in one table, each from what its key means. An interval of 0
// or less would make its loop spin and a huge one would stop it, so each
// interval lies above 0 and at most a bound that still runs its loop; a
// time-out that a buy waits for is bounded the same way. Money is never
// negative, a price lies in (0, 1], a ratio in [0, 1], a loss or gain in
// percent is never below -100. The values the program gives a meaning of
// their own stay inside: 0 seconds of cooldown holds no duplicate window, a
// strategy order size of 0 spends default_usd_size, a position cap of -1 sets
// no limit, an open-profit gate of -100 lets every wallet through, and a
// time-out, quorum or confidence of 0 stands for its default (20 s of model
// time-out, 15 s of fill wait, a quorum of 4, a confidence of 0.7, a
// confidence cap of 0.65), so that no threshold lets a buy through a vote in
// which every model failed. The entry-price caps are held by their record
// rule, which always runs. whale_min_profit_pct is no setting: its range
// holds for the run-time configuration alone.
constexpr Range RANGES[] = {
    // general
    {"paper_trading_initial_balance", 0.0, CLOSED, MOST_USD, CLOSED},
    {"default_usd_size", 0.0, OPEN, MOST_USD, CLOSED},
    {"max_usd_size", 0.0, OPEN, MOST_USD, CLOSED},
    {"cooldown_seconds", 0.0, CLOSED, YEAR_SECONDS, CLOSED},
    {"fill_timeout_seconds", 0.0, CLOSED, 600.0, CLOSED},
    {"risk_monitor_interval_seconds", 0.0, OPEN, HOUR_SECONDS, CLOSED},
    {"status_refresh_seconds", 0.0, OPEN, DAY_SECONDS, CLOSED},
    {"portfolio_refresh_seconds", 0.0, OPEN, DAY_SECONDS, CLOSED},
    {"wallet_poll_interval_seconds", 0.0, OPEN, DAY_SECONDS, CLOSED},
    {"max_open_copy_positions", -1.0, CLOSED, MOST_COUNT, CLOSED},
    {"auto_track_top_wallets", 1.0, CLOSED, MOST_COUNT, CLOSED},
    // risk exits
    {"hard_stop_loss_pct", 0.0, OPEN, 100.0, OPEN},
    {"trailing_stop_trigger_pct", 0.0, CLOSED, 1000.0, CLOSED},
    {"trailing_stop_close_pct", 0.0, OPEN, 100.0, OPEN},
    {"hard_take_profit_price", 0.0, OPEN, 1.0, CLOSED},
    // copy trading
    {"copy_order_usd_size", 0.0, CLOSED, MOST_USD, CLOSED},
    {"copy_min_usdc_size", 0.0, CLOSED, MOST_USD, CLOSED},
    {"copy_min_resolution_hours", 0.0, CLOSED, TEN_YEARS_HOURS, CLOSED},
    {"copy_max_resolution_hours", 0.0, OPEN, TEN_YEARS_HOURS, CLOSED},
    {"copy_cooldown_minutes", 0.0, CLOSED, MONTH_MINUTES, CLOSED},
    {"copy_min_percent_pnl", -100.0, CLOSED, MOST_PCT, CLOSED},
    // wallet discovery
    {"discovery_scan_limit", 1.0, CLOSED, MOST_COUNT, CLOSED},
    {"discovery_max_wallets", 1.0, CLOSED, MOST_COUNT, CLOSED},
    {"discovery_wallet_interval_hours", 0.0, OPEN, MONTH_HOURS, CLOSED},
    {"discovery_wallet_fast_interval_hours", 0.0, OPEN, MONTH_HOURS, CLOSED},
    {"discovery_wallet_slow_interval_hours", 0.0, OPEN, MONTH_HOURS, CLOSED},
    {"discovery_wallet_idle_scans_to_slow", 0.0, CLOSED, MOST_COUNT, CLOSED},
    {"discovery_wallet_min_trade_count", 0.0, CLOSED, MOST_TRADES, CLOSED},
    {"discovery_wallet_min_total_pnl", -MOST_USD, CLOSED, MOST_USD, CLOSED},
    {"discovery_wallet_min_positive_position_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"discovery_wallet_min_capital_efficiency_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"discovery_wallet_min_honesty_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"discovery_wallet_min_open_pnl_pct", -100.0, CLOSED, MOST_PCT, CLOSED},
    // whale trading
    {"whale_poll_interval_seconds", 0.0, OPEN, DAY_SECONDS, CLOSED},
    {"whale_scan_limit", 1.0, CLOSED, MOST_COUNT, CLOSED},
    {"whale_min_notional_usd", 0.0, CLOSED, MOST_USD, CLOSED},
    {"whale_min_profit_pct", -100.0, CLOSED, MOST_PCT, CLOSED},
    {"whale_min_resolution_hours", 0.0, CLOSED, TEN_YEARS_HOURS, CLOSED},
    {"whale_max_resolution_hours", 0.0, OPEN, TEN_YEARS_HOURS, CLOSED},
    {"whale_min_open_interest", 0.0, CLOSED, MOST_USD, CLOSED},
    {"whale_min_liquidity_usd", 0.0, CLOSED, MOST_USD, CLOSED},
    {"whale_cooldown_minutes", 0.0, CLOSED, MONTH_MINUTES, CLOSED},
    {"whale_max_concurrent_positions", -1.0, CLOSED, MOST_COUNT, CLOSED},
    {"whale_order_usd_size", 0.0, CLOSED, MOST_USD, CLOSED},
    // whale monitor
    {"whale_monitor_min_notional_usd", 0.0, CLOSED, MOST_USD, CLOSED},
    {"whale_monitor_scan_interval_hours", 0.0, OPEN, MONTH_HOURS, CLOSED},
    {"whale_monitor_max_tracked_wallets", 1.0, CLOSED, MOST_COUNT, CLOSED},
    {"whale_monitor_max_promoted_wallets", 0.0, CLOSED, MOST_COUNT, CLOSED},
    {"whale_monitor_min_trade_count", 0.0, CLOSED, MOST_TRADES, CLOSED},
    {"whale_monitor_min_total_pnl", -MOST_USD, CLOSED, MOST_USD, CLOSED},
    {"whale_monitor_min_positive_position_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"whale_monitor_min_capital_efficiency_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"whale_monitor_min_honesty_ratio", 0.0, CLOSED, 1.0, CLOSED},
    {"whale_monitor_min_open_pnl_pct", -100.0, CLOSED, MOST_PCT, CLOSED},
    // model vote (a quorum above the five vote slots could never be met)
    {"ai_min_allow_votes", 0.0, CLOSED, 5.0, CLOSED},
    {"ai_min_confidence", 0.0, CLOSED, 1.0, CLOSED},
    {"ai_timeout_seconds", 0.0, CLOSED, 300.0, CLOSED},
    {"ai_stale_context_confidence_cap", 0.0, CLOSED, 1.0, CLOSED},
    {"ai_web_search_max_results", 1.0, CLOSED, 100.0, CLOSED},
    {"ai_web_search_max_total_results", 1.0, CLOSED, 100.0, CLOSED},
    {"ai_web_search_max_characters", 0.0, CLOSED, 1e6, CLOSED},
    // Telegram
    {"telegram_poll_interval_seconds", 0.0, OPEN, HOUR_SECONDS, CLOSED},
};

// The row of `key` in one of the tables of limits, by an index made once
// for that table (each table its own, whatever the type of its rows).
template <const auto& table>
const auto* find_row(std::string_view key) {
  using Row = std::remove_cvref_t<decltype(table[0])>;
  static const std::map<std::string_view, const Row*> index = [] {
    std::map<std::string_view, const Row*> m;
    for (const Row& row : table) m.emplace(row.key, &row);
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

const Range* find_range(std::string_view key) { return find_row<RANGES>(key); }

// The side of its range on which a key holds back more, for every key with
// a range (and the two entry-price caps, held by their record rule): a
// higher gate, quorum, confidence, cooldown, poll or scan interval, or
// time-out lets fewer buys through or cuts no check short; a lower size, cap,
// balance, count of positions, wallets or rows, stop-loss, trailing trigger
// or close, take-profit price or exit-check interval spends less, follows
// fewer or sells sooner. The rules between keys never let a giving key take a
// value read that is looser than the one stored. A stored number outside its
// range takes the nearest value in range (one millionth inside a bound the
// range leaves out); where the end of the range on the side that holds back
// more stands for "no limit" (a count of positions of -1, search content of
// 0 characters), a number past it takes the tightest limit beside it (0
// positions, 1 character), never the "no limit" itself.
enum class HoldsBack { higher, lower };
struct HoldingSide {
  std::string_view key;
  HoldsBack holds_back;
  std::optional<double> past_no_limit = std::nullopt;
};
constexpr HoldingSide SIDES[] = {
    // general
    {"paper_trading_initial_balance", HoldsBack::lower},
    {"default_usd_size", HoldsBack::lower},
    {"max_usd_size", HoldsBack::lower},
    {"cooldown_seconds", HoldsBack::higher},
    {"fill_timeout_seconds", HoldsBack::higher},
    {"risk_monitor_interval_seconds", HoldsBack::lower},
    {"status_refresh_seconds", HoldsBack::higher},
    {"portfolio_refresh_seconds", HoldsBack::higher},
    {"wallet_poll_interval_seconds", HoldsBack::higher},
    {"max_open_copy_positions", HoldsBack::lower, 0.0},
    {"auto_track_top_wallets", HoldsBack::lower},
    // risk exits
    {"hard_stop_loss_pct", HoldsBack::lower},
    {"trailing_stop_trigger_pct", HoldsBack::lower},
    {"trailing_stop_close_pct", HoldsBack::lower},
    {"hard_take_profit_price", HoldsBack::lower},
    // copy trading
    {"copy_order_usd_size", HoldsBack::lower},
    {"copy_max_position_price", HoldsBack::lower},
    {"copy_min_usdc_size", HoldsBack::higher},
    {"copy_min_resolution_hours", HoldsBack::higher},
    {"copy_max_resolution_hours", HoldsBack::lower},
    {"copy_cooldown_minutes", HoldsBack::higher},
    {"copy_min_percent_pnl", HoldsBack::higher},
    // wallet discovery
    {"discovery_scan_limit", HoldsBack::lower},
    {"discovery_max_wallets", HoldsBack::lower},
    {"discovery_wallet_interval_hours", HoldsBack::higher},
    {"discovery_wallet_fast_interval_hours", HoldsBack::higher},
    {"discovery_wallet_slow_interval_hours", HoldsBack::higher},
    {"discovery_wallet_idle_scans_to_slow", HoldsBack::lower},
    {"discovery_wallet_min_trade_count", HoldsBack::higher},
    {"discovery_wallet_min_total_pnl", HoldsBack::higher},
    {"discovery_wallet_min_positive_position_ratio", HoldsBack::higher},
    {"discovery_wallet_min_capital_efficiency_ratio", HoldsBack::higher},
    {"discovery_wallet_min_honesty_ratio", HoldsBack::higher},
    {"discovery_wallet_min_open_pnl_pct", HoldsBack::higher},
    // whale trading
    {"whale_poll_interval_seconds", HoldsBack::higher},
    {"whale_scan_limit", HoldsBack::lower},
    {"whale_min_notional_usd", HoldsBack::higher},
    {"whale_min_profit_pct", HoldsBack::higher},
    {"whale_min_resolution_hours", HoldsBack::higher},
    {"whale_max_resolution_hours", HoldsBack::lower},
    {"whale_min_open_interest", HoldsBack::higher},
    {"whale_min_liquidity_usd", HoldsBack::higher},
    {"whale_cooldown_minutes", HoldsBack::higher},
    {"whale_max_concurrent_positions", HoldsBack::lower, 0.0},
    {"whale_order_usd_size", HoldsBack::lower},
    {"whale_max_position_price", HoldsBack::lower},
    // whale monitor
    {"whale_monitor_min_notional_usd", HoldsBack::higher},
    {"whale_monitor_scan_interval_hours", HoldsBack::higher},
    {"whale_monitor_max_tracked_wallets", HoldsBack::lower},
    {"whale_monitor_max_promoted_wallets", HoldsBack::lower},
    {"whale_monitor_min_trade_count", HoldsBack::higher},
    {"whale_monitor_min_total_pnl", HoldsBack::higher},
    {"whale_monitor_min_positive_position_ratio", HoldsBack::higher},
    {"whale_monitor_min_capital_efficiency_ratio", HoldsBack::higher},
    {"whale_monitor_min_honesty_ratio", HoldsBack::higher},
    {"whale_monitor_min_open_pnl_pct", HoldsBack::higher},
    // model vote
    {"ai_min_allow_votes", HoldsBack::higher},
    {"ai_min_confidence", HoldsBack::higher},
    {"ai_timeout_seconds", HoldsBack::higher},
    {"ai_stale_context_confidence_cap", HoldsBack::lower},
    {"ai_web_search_max_results", HoldsBack::lower},
    {"ai_web_search_max_total_results", HoldsBack::lower},
    {"ai_web_search_max_characters", HoldsBack::lower, 1.0},
    // Telegram
    {"telegram_poll_interval_seconds", HoldsBack::higher},
};
// A bound the range leaves out has no nearest value inside: one millionth
// inside it stands for it (the finest step amounts, prices and sizes keep).
constexpr double INSIDE_OPEN_BOUND = 1e-6;

// A bound as the limit's text shows it: a whole bound without a fraction.
std::string bound_text(double bound) {
  if (bound == std::trunc(bound) && std::fabs(bound) < 1e15) return std::to_string(static_cast<long long>(bound));
  return format_number(bound);
}

// Why a number is outside its range ("-1.0 must be greater than 0 and less
// than 100"), or none.
std::optional<std::string> outside_range(const Range& r, const Json& v) {
  const std::optional<double> d = value::as_double(v);
  if (!d) return std::nullopt;  // an unset optional number has no range to leave
  const bool low_ok = r.low_open ? *d > r.low : *d >= r.low;
  const bool high_ok = !r.high || (r.high_open ? *d < *r.high : *d <= *r.high);
  if (low_ok && high_ok) return std::nullopt;
  std::string text = value::to_text(v) + " must be " + (r.low_open ? "greater than " : "at least ") + bound_text(r.low);
  if (r.high) text += std::string(" and ") + (r.high_open ? "less than " : "at most ") + bound_text(*r.high);
  return text;
}

// The most a text or list key holds: entries of a list (none for a text) and
// characters of the text or of each entry, counted as code points.
struct Size {
  std::string_view key;
  std::optional<std::size_t> most_entries;
  std::size_t most_characters;
};

constexpr std::optional<std::size_t> TEXT = std::nullopt;
// Characters of a web address, a host name (and so a domain), a path, a key
// or token, a word of an option, a model or provider name, a place name, a
// tag or chat id, a wallet address with blanks around it.
constexpr std::size_t URL_MOST = 2048, HOST_MOST = 253, PATH_MOST = 4096, SECRET_MOST = 512, WORD_MOST = 32,
                      NAME_MOST = 200, PLACE_MOST = 100, ID_MOST = 64, WALLET_TEXT_MOST = 64;

// Every text and list key in one table, each from what it holds. A list is
// bounded by what its reader can use: the vote has five model slots, the
// chats and domains a person types in, the tags a blacklist names.
constexpr Size SIZES[] = {
    // general
    {"log_level", TEXT, WORD_MOST},
    {"alert_secret", TEXT, SECRET_MOST},
    {"management_api_key", TEXT, SECRET_MOST},
    {"release_feed_url", TEXT, URL_MOST},
    {"app_version", TEXT, ID_MOST},
    {"host", TEXT, HOST_MOST},
    {"state_path", TEXT, PATH_MOST},
    {"trading_history_path", TEXT, PATH_MOST},
    {"exclude_tag_ids", 1000, ID_MOST},
    // exchange and wallet
    {"ziva_host", TEXT, URL_MOST},
    {"ziva_meta_host", TEXT, URL_MOST},
    {"ziva_data_host", TEXT, URL_MOST},
    {"ziva_ws_host", TEXT, URL_MOST},
    {"ziva_private_key", TEXT, SECRET_MOST},
    {"ziva_funder", TEXT, WALLET_TEXT_MOST},
    {"ziva_proxy_wallet", TEXT, WALLET_TEXT_MOST},
    {"ziva_api_key", TEXT, SECRET_MOST},
    {"ziva_api_secret", TEXT, SECRET_MOST},
    {"ziva_api_passphrase", TEXT, SECRET_MOST},
    {"ziva_relayer_host", TEXT, URL_MOST},
    {"pusd_rpc_endpoints", 10, URL_MOST},
    // wallet discovery (their words are their choices)
    {"discovery_leaderboard_time_period", TEXT, WORD_MOST},
    {"discovery_leaderboard_category", TEXT, WORD_MOST},
    // model vote
    {"ai_confluence_mode", TEXT, WORD_MOST},
    {"ai_openrouter_api_key", TEXT, SECRET_MOST},
    {"ai_confluence_models", 5, NAME_MOST},
    {"ai_web_search_engine", TEXT, WORD_MOST},
    {"ai_web_search_search_context_size", TEXT, WORD_MOST},
    {"ai_web_search_allowed_domains", 100, HOST_MOST},
    {"ai_web_search_excluded_domains", 100, HOST_MOST},
    {"ai_web_search_user_location_city", TEXT, PLACE_MOST},
    {"ai_web_search_user_location_region", TEXT, PLACE_MOST},
    {"ai_web_search_user_location_country", TEXT, PLACE_MOST},
    {"ai_web_search_user_location_timezone", TEXT, ID_MOST},
    {"ai_provider_order", 50, NAME_MOST},
    {"openrouter_base_url", TEXT, URL_MOST},
    // Telegram and news
    {"telegram_bot_token", TEXT, SECRET_MOST},
    {"telegram_allowed_chat_ids", 100, ID_MOST},
    {"telegram_api_base_url", TEXT, URL_MOST},
    {"news_aggregator_base_url", TEXT, URL_MOST},
    // no setting: a list a change stores as sent
    {"tracked_wallets", 1000, WALLET_TEXT_MOST},
};

const Size* find_size(std::string_view key) { return find_row<SIZES>(key); }

// Why a text or list is past its size ("30655 entries are more than the 100
// it takes", "entry 2 has 254 characters, more than the 253 it takes"), or
// none. The value itself is not shown: it is long, and may be a key. Values
// of other shapes are no concern here.
std::optional<std::string> past_size(const Size& z, const Json& v) {
  auto length = [](const Json& text) { return text.is_string() ? value::cp_length(text.get_ref<const std::string&>()) : 0; };
  const std::string most = std::to_string(z.most_characters);
  if (!z.most_entries) {
    if (length(v) <= z.most_characters) return std::nullopt;
    return std::to_string(length(v)) + " characters are more than the " + most + " it takes";
  }
  if (!v.is_array()) return std::nullopt;
  if (v.size() > *z.most_entries)
    return std::to_string(v.size()) + " entries are more than the " + std::to_string(*z.most_entries) +
           " it takes";
  for (std::size_t i = 0; i < v.size(); ++i)
    if (length(v[i]) > z.most_characters)
      return "entry " + std::to_string(i + 1) + " has " + std::to_string(length(v[i])) +
             " characters, more than the " + most + " it takes";
  return std::nullopt;
}

// Whether a text is a Telegram chat id: a whole number, with a minus sign
// for a group.
bool is_chat_id(std::string_view id) {
  if (id.starts_with('-')) id.remove_prefix(1);
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- secrets set by hand -------------------------------------------------------
// The management key and the alert secret each guard routes on their own, and
// nothing bounds the tries against them: one set by hand (environment or
// settings file) must be long enough. The key the first start generates has 32
// characters. An alert secret that counts as unset (blank, or a placeholder)
// keeps that rule instead: the webhook refuses every call.

std::optional<std::string> refused_chat_id(std::size_t place, const Json& item) {
  const std::string id(value::strip(value::to_text(item)));
  if (is_chat_id(id)) return std::nullopt;
  return "item " + std::to_string(place) + " (" + shown_in_error(item) +
         ") is not a chat id (a whole number, with a minus sign for a group)";
}

bool is_usable_alert_secret(const std::optional<std::string>& secret) {
  const std::string_view text = value::strip(secret ? std::string_view(*secret) : std::string_view());
  if (text.empty()) return false;
  const std::string lowered = value::to_lower(text);
  return lowered != "default" && lowered != "change-me" && lowered != "changeme";
}

namespace {

// Why a hand-set secret is refused (too short, counted in characters once
// trimmed), or none. Its value is never shown.
std::optional<std::string> short_secret(const Settings& s, std::string_view key) {
  const std::optional<std::string>* secret = nullptr;
  if (key == "management_api_key") secret = &s.management_api_key;
  if (key == "alert_secret" && is_usable_alert_secret(s.alert_secret)) secret = &s.alert_secret;
  if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
  if (value::cp_length(value::strip(**secret)) >= MIN_SECRET_CHARACTERS) return std::nullopt;
  return "must be at least " + std::to_string(MIN_SECRET_CHARACTERS) +
         " characters long (a shorter secret can be guessed)";
}

// ---- the shapes of the credentials ------------------------------------------------
// A funder is a wallet address, a wallet key a secp256k1 key as 64
// hexadecimal digits, an allowed chat a whole number: whatever the source
// (the environment, the settings file, the stored credentials, a route), so
// that no value the signing or the bot cannot use is ever shown as set.

std::optional<std::string> credential_shape(const Settings& s, const SettingKey& key) {
  if (key.name == "ziva_funder") {
    const std::string_view funder = s.ziva_funder ? std::string_view(*s.ziva_funder) : std::string_view();
    if (funder.empty() || validate_wallet_address(funder)) return std::nullopt;
    return _shown_wallet_entry(Json(std::string(funder))) +
           " is not a wallet address (\"0x\" and 40 hexadecimal digits)";
  }
  if (key.name == "ziva_private_key") {
    const std::string_view text = s.ziva_private_key ? std::string_view(*s.ziva_private_key) : std::string_view();
    if (text.empty()) return std::nullopt;
    const std::string_view digits = platform::crypto::strip_hex_prefix(text);
    if (digits.size() != 64 || !is_hex_text(digits))
      return "the key is not 32 bytes of hexadecimal text (64 digits, with or without \"0x\")";
    try {
      (void)platform::eth::PrivateKey::from_hex(*s.ziva_private_key);
    } catch (const std::invalid_argument&) {
      return "the key is no secp256k1 key (it is zero, or not below the group order)";
    }
    return std::nullopt;
  }
  if (key.name == "telegram_allowed_chat_ids")
    for (std::size_t i = 0; i < s.telegram_allowed_chat_ids.size(); ++i)
      if (auto why = refused_chat_id(i + 1, Json(s.telegram_allowed_chat_ids[i]))) return why;
  return std::nullopt;
}

std::optional<std::string> check_limit(const Settings& s, const SettingKey& key) {
  if (const Range* range = find_range(key.name))
    if (auto why = outside_range(*range, *s.get(key.name))) return why;
  if (const Size* size = find_size(key.name))
    if (auto why = past_size(*size, *s.get(key.name))) return why;
  if (auto why = short_secret(s, key.name)) return why;
  if (auto why = credential_shape(s, key)) return why;
  // An empty host would listen on every interface: that takes "0.0.0.0".
  if (key.name == "host" && value::strip(s.host).empty())
    return shown(key, Json(s.host)) + " is not a listening address (0.0.0.0 listens on every interface)";
  return std::nullopt;
}

// Converts and assigns one key and holds it to the key's limit: the reason
// it is refused, or none.
std::optional<std::string> assign_checked(Settings& s, const Entry& e, const Json& v) {
  try {
    assign(s, e, v);
  } catch (const Refused& r) {
    return r.reason;
  }
  return check_limit(s, e.key);
}

// A rule between keys that fails: its message, the keys it reads (the one
// that gives way first), and the value nearest the refused one that the
// rule takes for that key, with what that value is.
struct RuleFailure {
  std::string message;
  std::vector<std::string> keys;
  Json gives_way_to;
  std::string gives_way_as;
};

void _migrate_legacy_profit_threshold(Settings& s) {
  if (!s.min_potential_profit_pct) return;
  auto cap = legacy_profit_pct_to_price_cap(*s.min_potential_profit_pct);
  if (!cap) return;
  if (s.copy_max_position_price == 0.9) s.copy_max_position_price = *cap;
  if (s.whale_max_position_price == 0.9) s.whale_max_position_price = *cap;
}

void validate_trailing_stop_trigger_pct(const Settings& s) {
  if (s.trailing_stop_enabled && s.trailing_stop_trigger_pct > 100)
    throw RuleFailure{"trailing_stop_trigger_pct (" + format_number(s.trailing_stop_trigger_pct) +
                          "%) cannot be greater than 100%.",
                      {"trailing_stop_trigger_pct", "trailing_stop_enabled"},
                      100.0,
                      "the most it takes while trailing_stop_enabled is on"};
}

void validate_strategy_price_caps(const Settings& s) {
  const std::pair<const char*, double> caps[] = {{"copy_max_position_price", s.copy_max_position_price},
                                                 {"whale_max_position_price", s.whale_max_position_price}};
  for (const auto& [key, v] : caps)
    if (!(v > 0.0 && v <= 1.0))
      throw RuleFailure{std::string(key) + " (" + format_number(v) + ") must be greater than 0 and at most 1.",
                        {key},
                        v > 1.0 ? 1.0 : INSIDE_OPEN_BOUND,
                        "the nearest cap it takes"};
}

void validate_hard_take_profit_price(const Settings& s) {
  double v = s.hard_take_profit_price;
  if (s.hard_take_profit_enabled && !(v >= 0.8 && v <= 0.99))
    throw RuleFailure{"hard_take_profit_price (" + format_number(v) +
                          ") must be between 0.8 and 0.99 for meaningful profit taking (represents 80%-99% "
                          "probability).",
                      {"hard_take_profit_price", "hard_take_profit_enabled"},
                      std::clamp(v, 0.8, 0.99),
                      "the nearest price it takes while hard_take_profit_enabled is on"};
}

// The rules between two keys that each pass their range but make no sense
// together: `low` at most `high` (an equal pair is taken). A zero `low` is
// exempt where it stands for another value (a strategy's order size of 0
// spends default_usd_size). `low` gives way: the size, never its cap; the
// lower bound of a window, never the upper. The nearest value it takes is
// `high`'s.
struct Ordered {
  std::string_view low, high;
  bool zero_exempt;
};
constexpr Ordered ORDERED_PAIRS[] = {
    {"default_usd_size", "max_usd_size", false},
    {"copy_order_usd_size", "max_usd_size", true},
    {"whale_order_usd_size", "max_usd_size", true},
    {"copy_min_resolution_hours", "copy_max_resolution_hours", false},
    {"whale_min_resolution_hours", "whale_max_resolution_hours", false},
    {"discovery_wallet_fast_interval_hours", "discovery_wallet_slow_interval_hours", false},
    {"ai_web_search_max_results", "ai_web_search_max_total_results", false},
};

void validate_ordered_pair(const Settings& s, const Ordered& pair) {
  {
    const Json low = *s.get(pair.low), high = *s.get(pair.high);
    const double l = value::as_double(low).value_or(0.0), h = value::as_double(high).value_or(0.0);
    if (l <= h || (pair.zero_exempt && l == 0.0)) return;
    throw RuleFailure{std::string(pair.low) + " (" + value::to_text(low) + ") must be at most " +
                          std::string(pair.high) + " (" + value::to_text(high) + ")" +
                          (pair.zero_exempt ? " unless it is 0." : "."),
                      {std::string(pair.low), std::string(pair.high)},
                      high,
                      "the " + std::string(pair.high)};
  }
}

// The checking record rules in their order, each pair of ordered keys a rule
// of its own: every one that fails. (The legacy migration, which changes the
// record, runs only while the record is loaded.)
std::vector<SettingsError::Failure> record_rule_failures(const Settings& s) {
  std::vector<std::function<void()>> rules = {[&] { validate_trailing_stop_trigger_pct(s); },
                                              [&] { validate_strategy_price_caps(s); },
                                              [&] { validate_hard_take_profit_price(s); }};
  for (const Ordered& pair : ORDERED_PAIRS) rules.push_back([&s, &pair] { validate_ordered_pair(s, pair); });
  std::vector<SettingsError::Failure> failures;
  for (const auto& rule : rules) {
    try {
      rule();
    } catch (const RuleFailure& f) {
      failures.push_back({"", f.message, f.keys, f.gives_way_to, f.gives_way_as});
    }
  }
  return failures;
}

// The same as a refusal: every rule that fails, in their order.
void check_record_rules(const Settings& s) {
  std::vector<SettingsError::Failure> failures = record_rule_failures(s);
  if (!failures.empty()) throw SettingsError(std::move(failures));
}

// ---- sources -------------------------------------------------------------------

// A value found outside the stored state: its raw text and the name it was
// found under (the variable's spelling, or the file line's key as written,
// with the line's number).
struct Raw {
  std::string text;
  std::string name;
  std::size_t line = 0;  // 0: an environment variable
};

// The names the start copied from the settings file into the environment.
std::set<std::string>& copied_names() {
  static std::set<std::string> names;
  return names;
}

// Key → value of the environment; see the header for the choice among
// spellings of one name.
std::map<std::string, Raw> environment_values() {
  std::map<std::string, std::pair<int, Raw>> found;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string key = ascii_lower(name);
    if (!find_entry(key)) continue;
    int rank = name == ascii_upper(key) ? 0 : name == key ? 1 : 2;
    auto it = found.find(key);
    if (it == found.end() || rank < it->second.first)
      found[key] = {rank, Raw{std::string(entry.substr(eq + 1)), std::string(name)}};
  }
  std::map<std::string, Raw> out;
  for (auto& [k, v] : found) out[k] = std::move(v.second);
  return out;
}

// The settings file's text; none when there is no file. Anything there that
// is not a regular file (a folder, a FIFO) or cannot be read stops the load.
std::optional<std::string> settings_file_text(const fs::path& file) {
  auto fail = [&file](const std::string& why) -> SettingsError {
    return SettingsError({{"", "the settings file " + file.string() + " " + why}});
  };
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw fail("is not a regular file");
  // Read without blocking, so that a FIFO put in its place meanwhile cannot
  // hang the start; a file of lines of settings is never near 1 MiB.
  using Outcome = platform::FileRead::Outcome;
  platform::FileRead read = platform::read_regular_file(file, std::size_t{1} << 20);
  if (read.outcome == Outcome::read) return std::move(read.text);
  if (read.outcome == Outcome::stat_failed || read.outcome == Outcome::not_regular) throw fail("is not a regular file");
  throw fail(std::string("cannot be read: ") + std::strerror(read.error));
}

struct EnvLine {
  std::string key;
  std::string value;
  std::size_t line;
};
std::vector<EnvLine> parse_env_lines(std::string_view text);

// Key → its last line in the settings file, the key matched in any case.
std::map<std::string, Raw> file_values(const fs::path& file) {
  std::map<std::string, Raw> out;
  auto text = settings_file_text(file);
  if (!text) return out;
  // A byte-order mark before the first line is no part of its key.
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  for (auto& line : parse_env_lines(body)) {
    std::string key = ascii_lower(line.key);
    if (find_entry(key)) out[key] = Raw{std::move(line.value), std::move(line.key), line.line};
  }
  return out;
}

// Key → the raw text a start takes for it from outside the stored state:
// the environment (any case), else the settings file's last line of it. A
// variable the start copied from the settings file is that file's line.
std::map<std::string, Raw> outside_values(const fs::path& env_file) {
  std::map<std::string, Raw> out = environment_values();
  const std::map<std::string, Raw> file = file_values(env_file);
  for (auto& [key, raw] : out)
    if (auto it = file.find(key);
        it != file.end() && copied_names().count(raw.name) && it->second.text == raw.text)
      raw = it->second;
  for (const auto& [key, raw] : file) out.try_emplace(key, raw);
  return out;
}

// Where a raw value was found: "the environment variable DRY_RUN", or
// "DRY_RUN on line 3 of /path/.env" (the name in upper case).
std::string where_found(const Raw& raw, const fs::path& env_file) {
  if (raw.line == 0) return "the environment variable " + raw.name;
  return ascii_upper(raw.name) + " on line " + std::to_string(raw.line) + " of " + env_file.string();
}

std::string failure_text(const std::vector<SettingsError::Failure>& failures, bool with_places = false) {
  std::string out = "Invalid settings:";
  for (const auto& f : failures) {
    out += "\n  " + (f.key.empty() ? f.message : f.key + ": " + f.message);
    if (with_places && !f.where.empty()) out += " (" + f.where + ")";
  }
  return out;
}

}  // namespace

std::optional<std::string> read_settings_file_text(const fs::path& file) { return settings_file_text(file); }

Json convert_decimal_key(std::string_view name, const Json& v) {
  const SettingKey key{name, SettingKind::decimal, false};
  try {
    const Json number = to_decimal(key, v);
    if (const Range* range = find_range(name))
      if (auto why = outside_range(*range, number)) throw Refused{*why};
    return number;
  } catch (const Refused& r) {
    throw SettingsError({{std::string(name), r.reason}});
  }
}

Json numbers_as_text(const Json& v) {
  if (!v.is_array()) return v;
  Json out = Json::array();
  for (const auto& item : v) out.push_back(item.is_number() ? Json(value::to_text(item)) : item);
  return out;
}

Json convert_text_list_key(std::string_view name, const Json& v) {
  const SettingKey key{name, SettingKind::text_list, false};
  try {
    const Json list = as_json(convert_to<setting_types::text_list>(key, numbers_as_text(v)));
    if (const Size* size = find_size(name))
      if (auto why = past_size(*size, list)) throw Refused{*why};
    return list;
  } catch (const Refused& r) {
    throw SettingsError({{std::string(name), r.reason}});
  }
}

std::string shown_in_error(const Json& v) { return shown(SettingKey{"", SettingKind::text, false}, v); }

SettingsError::SettingsError(std::vector<Failure> failures)
    : std::runtime_error(failure_text(failures)), failures_(std::move(failures)) {}

std::string SettingsError::text_with_places() const { return failure_text(failures_, true); }

const std::vector<SettingKey>& Settings::keys() {
  static const std::vector<SettingKey> list = [] {
    std::vector<SettingKey> out;
    for (const auto& e : entries()) out.push_back(e.key);
    return out;
  }();
  return list;
}

const SettingKey* Settings::find_key(std::string_view name) {
  const Entry* e = find_entry(name);
  return e ? &e->key : nullptr;
}

const SettingKey* Settings::find_key_any_case(std::string_view name) { return find_key(ascii_lower(name)); }

std::optional<Json> Settings::get(std::string_view name) const {
  const Entry* e = find_entry(name);
  if (!e) return std::nullopt;
  return std::visit([&](auto member) { return as_json(this->*member); }, e->member);
}

void Settings::set(std::string_view name, const Json& v) {
  Json patch = Json::object();
  patch[std::string(name)] = v;
  apply_patch(patch);
}

void Settings::apply_patch(const Json& patch) {
  if (!patch.is_object()) throw SettingsError({SettingsError::Failure{"", "a settings patch must be a JSON object"}});
  Settings next = *this;
  std::vector<SettingsError::Failure> failures;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const Entry* e = find_entry(it.key());
    if (!e)
      failures.push_back({it.key(), "no such setting"});
    else if (auto why = assign_checked(next, *e, it.value()))
      failures.push_back({it.key(), *why});
  }
  if (!failures.empty()) throw SettingsError(std::move(failures));
  check_record_rules(next);
  *this = std::move(next);
}

Json Settings::convert(std::string_view name, const Json& v) {
  const Entry* e = find_entry(name);
  if (!e) throw SettingsError({{std::string(name), "no such setting"}});
  Settings scratch;
  if (auto why = assign_checked(scratch, *e, v)) throw SettingsError({{std::string(name), *why}});
  return *scratch.get(name);
}

namespace {

// `v` converted to the key's type without the key's limit (a list's numbers
// as their text, as a change takes a list); none when it does not convert.
std::optional<Json> converted_alone(std::string_view name, const Json& v) {
  try {
    if (const Entry* e = find_entry(name)) {
      Settings scratch;
      assign(scratch, *e, e->key.kind == SettingKind::text_list ? numbers_as_text(v) : v);
      return *scratch.get(name);
    }
    // The run-time keys that are no setting: a number, or a list.
    if (find_range(name)) return Json(to_decimal(SettingKey{name, SettingKind::decimal, false}, v));
    if (find_size(name))
      return as_json(convert_to<setting_types::text_list>(SettingKey{name, SettingKind::text_list, false},
                                                          numbers_as_text(v)));
  } catch (const Refused&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<Settings::Held> Settings::nearest_within_limit(std::string_view name, const Json& v) {
  const std::optional<Json> number_or_list = converted_alone(name, v);
  if (!number_or_list) return std::nullopt;
  const Json& c = *number_or_list;
  if (const Range* r = find_range(name)) {
    const HoldingSide* side = find_row<SIDES>(name);
    const std::optional<double> d = value::as_double(c);
    if (!side || !d || !std::isfinite(*d)) return std::nullopt;
    double nearest = 0;
    if (r->low_open ? *d <= r->low : *d < r->low) {
      nearest = r->low_open ? r->low + INSIDE_OPEN_BOUND : r->low;
      if (side->holds_back == HoldsBack::lower && side->past_no_limit) nearest = *side->past_no_limit;
    } else if (r->high && (r->high_open ? *d >= *r->high : *d > *r->high)) {
      nearest = r->high_open ? *r->high - INSIDE_OPEN_BOUND : *r->high;
    } else {
      return std::nullopt;
    }
    Json held = c.is_number_integer() && nearest == std::trunc(nearest) ? Json(static_cast<std::int64_t>(nearest))
                                                                         : Json(nearest);
    return Held{std::move(held), "the nearest value its range takes"};
  }
  if (const Size* z = find_size(name); z && z->most_entries && c.is_array()) {
    Json kept = Json::array();
    for (const auto& item : c)
      if (kept.size() < *z->most_entries && item.is_string() &&
          value::cp_length(item.get_ref<const std::string&>()) <= z->most_characters)
        kept.push_back(item);
    if (kept.empty() || kept.size() == c.size()) return std::nullopt;
    return Held{std::move(kept), "the entries that fit"};
  }
  return std::nullopt;
}

bool Settings::loosens(std::string_view name, const Json& from, const Json& to) {
  const HoldingSide* side = find_row<SIDES>(name);
  const std::optional<double> f = value::as_double(from), t = value::as_double(to);
  if (!side || !f || !t) return false;
  return side->holds_back == HoldsBack::higher ? *t < *f : *t > *f;
}

std::vector<std::string> Settings::validate_required_keys() const {
  std::vector<std::string> missing;
  if (dry_run) return missing;
  if (!ziva_private_key || ziva_private_key->empty()) missing.push_back("ZIVA_PRIVATE_KEY");
  if (!ziva_funder || ziva_funder->empty()) missing.push_back("ZIVA_FUNDER");
  return missing;
}

Settings Settings::load(const fs::path& env_file) {
  const auto outside = outside_values(env_file);
  Settings s;
  std::vector<SettingsError::Failure> failures;
  std::map<std::string, std::string> where;  // key → where its value was found
  for (const auto& e : entries()) {
    std::string key(e.key.name);
    const auto it = outside.find(key);
    if (it != outside.end()) where[key] = where_found(it->second, env_file);
    if (auto why = it != outside.end() ? assign_checked(s, e, Json(it->second.text)) : check_limit(s, e.key)) {
      failures.push_back({key, *why});
      failures.back().where = it != outside.end() ? where[key] : "its default";
    }
  }
  _migrate_legacy_profit_threshold(s);
  // Every rule between keys that fails, each with its keys and where each
  // was set, so that one start names all there is to mend. A rule over a key
  // refused above is not judged: that key holds no value of the user's.
  std::set<std::string> refused;
  for (const auto& f : failures) refused.insert(f.key);
  for (auto& f : record_rule_failures(s)) {
    if (std::any_of(f.rule_keys.begin(), f.rule_keys.end(), [&](const std::string& k) { return refused.count(k); }))
      continue;
    std::string sources;
    for (const auto& key : f.rule_keys) {
      const auto at = where.find(key);
      sources += (sources.empty() ? "" : "; ") + key + ": " + (at != where.end() ? at->second : "its default");
    }
    f.where = sources;
    failures.push_back(std::move(f));
  }
  if (failures.empty()) return s;
  throw SettingsError(std::move(failures));
}

Settings& settings() {
  static Settings instance;
  return instance;
}

std::optional<OutsideValue> set_outside(std::string_view key, const fs::path& env_file) {
  const auto outside = outside_values(env_file);
  const auto it = outside.find(std::string(key));
  if (it == outside.end()) return std::nullopt;
  return OutsideValue{where_found(it->second, env_file), it->second.text};
}

void note_copied_from_settings_file(std::string_view name) { copied_names().emplace(name); }

void refuse_change_while_state_unsaved() {
  if (std::optional<std::string> refusal = StateStore::save_refusal()) throw ChangeNotSaved(*refusal);
}

double interval_at_least(double value, double floor) { return std::isfinite(value) && value > floor ? value : floor; }

// ---- settings file ---------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& line : parse_env_lines(text)) out.emplace_back(std::move(line.key), std::move(line.value));
  return out;
}

namespace {

std::vector<EnvLine> parse_env_lines(std::string_view text) {
  std::vector<EnvLine> out;
  std::size_t number = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view rest = trim(line.substr(eq + 1));
    std::string val;
    bool quoted = false;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      char q = rest.front();
      std::string v;
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == q) break;
        if (q == '"' && c == '\\' && i + 1 < rest.size()) {
          char n = rest[i + 1];
          if (n == 'n' || n == '"' || n == '\\') {
            v += n == 'n' ? '\n' : n;
            ++i;
            continue;
          }
        }
        v += c;
      }
      if (i < rest.size()) {
        val = std::move(v);
        quoted = true;
      }
    }
    if (!quoted) {
      // The value ends before a blank followed by "#" (the blank may be the
      // one right after "=").
      std::string_view raw = line.substr(eq + 1);
      std::size_t cut = std::string_view::npos;
      for (std::size_t i = 1; i < raw.size(); ++i)
        if (raw[i] == '#' && is_blank(raw[i - 1])) {
          cut = i;
          break;
        }
      val = std::string(trim(raw.substr(0, cut)));
    }
    out.push_back({std::string(key), std::move(val), number});
  }
  return out;
}

}  // namespace

// ---- secret-named keys -------------------------------------------------------------

bool is_secret_config_key(std::string_view key) {
  for (std::string_view suffix : {"_api_key", "_private_key", "_secret", "_passphrase", "_token"})
    if (key.ends_with(suffix)) return true;
  return false;
}

Json without_secret_keys(const Json& object) {
  Json out = Json::object();
  for (const auto& [key, v] : object.items())
    if (!is_secret_config_key(key)) out[key] = v;
  return out;
}

// ---- raw-value rules -------------------------------------------------------------

std::string _normalize_builtin_url_defaults(const std::optional<std::string>& v) {
  std::string_view t = v ? value::strip(*v) : std::string_view();
  return t.empty() ? std::string(DEFAULT_RELEASE_FEED_URL) : std::string(t);
}

std::vector<std::string> _split_csv(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    piece = value::strip(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {
bool truthy_word(std::string_view piece) {
  std::string w = value::to_lower(value::strip(piece));
  return w == "1" || w == "true" || w == "yes" || w == "y" || w == "on";
}
}  // namespace

setting_types::five_flags _parse_bool_list(std::string_view text) {
  setting_types::five_flags out{};
  std::size_t pos = 0, i = 0;
  while (i < out.size()) {
    std::size_t comma = text.find(',', pos);
    out[i++] = truthy_word(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

setting_types::five_flags _parse_bool_list(const Json& v) {
  if (v.is_string()) return _parse_bool_list(std::string_view(v.get_ref<const std::string&>()));
  setting_types::five_flags out{};
  if (!v.is_array()) return out;
  for (std::size_t i = 0; i < out.size() && i < v.size(); ++i) out[i] = truthy_word(value::to_text(v[i]));
  return out;
}

// ---- start -------------------------------------------------------------------------

namespace {

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Copies `from` byte for byte to the new file `to`, which only its owner may
// read and write (the settings file usually holds the wallet key). The file
// is created exclusively, never through an existing name or link, with that
// mode from the start; a copy that fails leaves no file behind.
void copy_private(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw_file_error("cannot read file", from, errno);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string bytes = buf.str();

  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_file_error("cannot create file", to, errno);
  int code = 0;
  if (::fchmod(fd, 0600) != 0) code = errno;  // exactly 0600, whatever the umask
  for (std::size_t done = 0; code == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0)
      done += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      code = errno;
  }
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(to.c_str());
    throw_file_error("cannot write file", to, code);
  }
}

}  // namespace

void ensure_env_file(std::ostream& out, std::ostream& err) {
  const fs::path env(".env"), example(".env.example");
  if (fs::exists(env)) return;
  if (fs::exists(example)) {
    copy_private(example, env);
    out << "Created .env from .env.example because no local .env was found." << std::endl;
    return;
  }
  if (env_value("QUILLMOOR_ALLOW_MISSING_DOTENV")) return;
  err << "ERROR: .env is missing. Copy .env.example to .env before starting the bot." << std::endl;
  err << "PowerShell: Copy-Item .env.example .env" << std::endl;
  throw std::runtime_error(".env file is required to start Quillmoor.");
}

int load_settings_at_start(std::ostream& out, std::ostream& err) {
  try {
    ensure_env_file(out, err);
    settings() = Settings::load(env_file_path());
    return 0;
  } catch (const SettingsError& e) {
    err << e.text_with_places() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    err << platform::error_text(e) << std::endl;
    return 1;
  }
}

int load_settings_at_start() { return load_settings_at_start(std::cout, std::cerr); }

}  // namespace quillmoor::app
