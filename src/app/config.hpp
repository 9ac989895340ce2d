#pragma once
// The program's settings: one typed record whose fields come from one key
// table, so that loading, assignment by name, lookup of a computed name and
// listing all use the same list.
//
// Loading (Settings::load): for each key, the environment variable of the same
// name in any letter case (when the environment holds the name in several
// cases, the upper-case one wins, then the lower-case one, then the first
// other spelling), else the key's line in the settings file (any case; the
// last line of a key wins), else the default. Raw text then passes the raw
// rules (comma lists, the five flags, the release-feed fallback), is converted
// to the key's type and held to the key's limit (the credentials' shapes
// among them: a funder is a wallet address, a wallet key a secp256k1 key, a
// chat id a whole number); the finished record passes the record rules. Any
// failure throws SettingsError and gives no record: every refused key with
// the place its value came from, or else every rule between keys that fails,
// each with the place of each of its keys.
//
// Run time: code reads and assigns fields directly (`settings().dry_run`).
// Assignment by a name computed at run time (Settings::set, and
// Settings::apply_patch for several keys at once) passes the loader's checks:
// the value is converted to the key's type and held to the key's limit, then
// the record rules run on a copy holding the new values, which replaces the
// record only when everything passes. A refusal throws SettingsError with the
// loader's messages and changes nothing. Secret values never appear in an
// error text.
//
// The one instance is settings(); it holds the defaults until
// load_settings_at_start() replaces it with the loaded record. It is read and
// written on the event loop only.
//
// Settings-file syntax: one KEY=VALUE per line; an optional leading "export ";
// blank lines and lines whose first non-blank character is "#" are ignored, as
// are lines without "="; blanks around the key and an unquoted value are
// removed; an unquoted value ends before the first blank followed by "#"; a
// value may stand in single quotes (taken literally) or double quotes (where
// backslash-n, backslash-quote and a doubled backslash are escapes and other
// backslashes stay); text after the closing quote is ignored; a value whose
// closing quote is missing is taken unquoted.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/constants.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;

// Built-in default addresses of the outside services.
inline constexpr const char* DEFAULT_RELEASE_FEED_URL = "https://quillmoor.invalid/releases/latest";
inline constexpr const char* DEFAULT_ZIVA_HOST = "https://clob.razezozide.com";
inline constexpr const char* DEFAULT_ZIVA_META_HOST = "https://meta-api.razezozide.com";
inline constexpr const char* DEFAULT_ZIVA_DATA_HOST = "https://data-api.razezozide.com";
inline constexpr const char* DEFAULT_ZIVA_WS_HOST = "wss://ws-subscriptions-clob.razezozide.com/ws/market";
inline constexpr const char* DEFAULT_ZIVA_RELAYER_HOST = "https://relayer.razezozide.com";
inline constexpr const char* DEFAULT_PUSD_RPC_ENDPOINT_1 = "https://polygon-rpc.com";
inline constexpr const char* DEFAULT_PUSD_RPC_ENDPOINT_2 = "https://polygon-bor-rpc.publicnode.com";
inline constexpr const char* DEFAULT_OPENROUTER_BASE_URL = "https://openrouter.ai";
inline constexpr const char* DEFAULT_TELEGRAM_API_BASE_URL = "https://api.telegram.org";
inline constexpr const char* DEFAULT_NEWS_AGGREGATOR_BASE_URL = "https://news.google.com";

// The C++ type of each kind of key.
namespace setting_types {
using text = std::string;
using optional_text = std::optional<std::string>;
using flag = bool;
using whole_number = std::int64_t;
using decimal = double;
using optional_decimal = std::optional<double>;
using path = std::filesystem::path;
using text_list = std::vector<std::string>;
using five_flags = std::array<bool, 5>;
}  // namespace setting_types

enum class SettingKind { text, optional_text, flag, whole_number, decimal, optional_decimal, path, text_list, five_flags };

// The key table: X(kind, key, secrecy, default...) in declaration order. The
// first 122 rows are the documented keys; the rows after them hold the base
// addresses of the other outside services, so tests can point them at
// loopback peers.
#define QUILLMOOR_SETTINGS_KEYS(X)                                                                        \
  X(text, log_level, open, "INFO")                                                                        \
  X(flag, dry_run, open, true)                                                                            \
  X(optional_text, alert_secret, secret, )                                                                \
  X(optional_text, management_api_key, secret, )                                                          \
  X(flag, persist_api_credentials, open, true)                                                            \
  X(optional_text, release_feed_url, open, DEFAULT_RELEASE_FEED_URL)                                      \
  X(text, app_version, open, "0.2.8")                                                                     \
  X(text, host, open, "127.0.0.1")                                                                        \
  X(whole_number, port, open, 5000)                                                                       \
  X(path, state_path, open, "./data/state.json")                                                          \
  X(path, trading_history_path, open, "./data/trading_history.json")                                      \
  X(whole_number, cooldown_seconds, open, 60)                                                             \
  X(decimal, default_usd_size, open, 1.0)                                                                 \
  X(decimal, max_usd_size, open, 1000000.0)                                                               \
  X(decimal, paper_trading_initial_balance, open, 100.0)                                                  \
  X(flag, only_critical, open, true)                                                                      \
  X(text_list, exclude_tag_ids, open, )                                                                   \
  X(text, ziva_host, open, DEFAULT_ZIVA_HOST)                                                             \
  X(text, ziva_meta_host, open, DEFAULT_ZIVA_META_HOST)                                                   \
  X(text, ziva_data_host, open, DEFAULT_ZIVA_DATA_HOST)                                                   \
  X(text, ziva_ws_host, open, DEFAULT_ZIVA_WS_HOST)                                                       \
  X(whole_number, ziva_chain_id, open, 137)                                                               \
  X(optional_text, ziva_private_key, secret, )                                                            \
  X(optional_text, ziva_funder, open, )                                                                   \
  X(optional_text, ziva_proxy_wallet, open, )                                                             \
  X(whole_number, ziva_signature_type, open, 2)                                                           \
  X(optional_text, ziva_api_key, secret, )                                                                \
  X(optional_text, ziva_api_secret, secret, )                                                             \
  X(optional_text, ziva_api_passphrase, secret, )                                                         \
  X(flag, copy_enabled, open, false)                                                                      \
  X(decimal, copy_order_usd_size, open, 1.0)                                                              \
  X(decimal, copy_min_usdc_size, open, 10000.0)                                                           \
  X(flag, copy_use_limit_price, open, false)                                                              \
  X(whole_number, max_open_copy_positions, open, 5)                                                       \
  X(flag, mirror_copy_closes, open, false)                                                                \
  X(decimal, copy_min_resolution_hours, open, 1.0)                                                        \
  X(decimal, copy_max_resolution_hours, open, 168.0)                                                      \
  X(decimal, copy_cooldown_minutes, open, 5.0)                                                            \
  X(decimal, copy_min_percent_pnl, open, -21.0)                                                           \
  X(decimal, wallet_poll_interval_seconds, open, 10.0)                                                    \
  X(whole_number, discovery_scan_limit, open, 100)                                                        \
  X(flag, hard_stop_loss_enabled, open, false)                                                            \
  X(decimal, hard_stop_loss_pct, open, DEFAULT_HARD_STOP_LOSS_PCT)                                        \
  X(flag, trailing_stop_enabled, open, false)                                                             \
  X(decimal, trailing_stop_trigger_pct, open, 15.0)                                                       \
  X(decimal, trailing_stop_close_pct, open, 50.0)                                                         \
  X(flag, hard_take_profit_enabled, open, false)                                                          \
  X(decimal, hard_take_profit_price, open, 0.99)                                                          \
  X(flag, discovery_enabled, open, false)                                                                 \
  X(decimal, discovery_wallet_interval_hours, open, 4.0)                                                  \
  X(flag, discovery_wallet_adaptive_enabled, open, false)                                                 \
  X(decimal, discovery_wallet_fast_interval_hours, open, 1.0)                                             \
  X(decimal, discovery_wallet_slow_interval_hours, open, 6.0)                                             \
  X(whole_number, discovery_wallet_idle_scans_to_slow, open, 2)                                           \
  X(whole_number, discovery_max_wallets, open, 100)                                                       \
  X(whole_number, auto_track_top_wallets, open, 25)                                                       \
  X(whole_number, discovery_wallet_min_trade_count, open, 1000)                                           \
  X(decimal, discovery_wallet_min_total_pnl, open, 1000000.0)                                             \
  X(decimal, discovery_wallet_min_positive_position_ratio, open, 0.65)                                    \
  X(decimal, discovery_wallet_min_capital_efficiency_ratio, open, 0.03)                                   \
  X(decimal, discovery_wallet_min_honesty_ratio, open, 0.8)                                               \
  X(decimal, discovery_wallet_min_open_pnl_pct, open, 0.0)                                                \
  X(text, discovery_leaderboard_time_period, open, "MONTH")                                               \
  X(text, discovery_leaderboard_category, open, "MIX")                                                    \
  X(decimal, risk_monitor_interval_seconds, open, 10.0)                                                   \
  X(decimal, copy_max_position_price, open, 0.9)                                                          \
  X(decimal, whale_max_position_price, open, 0.9)                                                         \
  X(optional_decimal, min_potential_profit_pct, open, )                                                   \
  X(decimal, status_refresh_seconds, open, 60.0)                                                          \
  X(decimal, portfolio_refresh_seconds, open, 60.0)                                                       \
  X(flag, auto_close_dust, open, false)                                                                   \
  X(flag, whale_enabled, open, false)                                                                     \
  X(decimal, whale_poll_interval_seconds, open, 10.0)                                                     \
  X(whole_number, whale_scan_limit, open, 10)                                                             \
  X(decimal, whale_min_notional_usd, open, 100000.0)                                                      \
  X(decimal, whale_min_resolution_hours, open, 1.0)                                                       \
  X(decimal, whale_max_resolution_hours, open, 168.0)                                                     \
  X(decimal, whale_min_open_interest, open, 50000.0)                                                      \
  X(decimal, whale_min_liquidity_usd, open, 10000.0)                                                      \
  X(decimal, whale_cooldown_minutes, open, 5.0)                                                           \
  X(whole_number, whale_max_concurrent_positions, open, 5)                                                \
  X(decimal, whale_order_usd_size, open, 1.0)                                                             \
  X(flag, whale_mirror_exit_trades, open, false)                                                          \
  X(flag, whale_allow_side_flip, open, false)                                                             \
  X(flag, whale_monitor_enabled, open, false)                                                             \
  X(decimal, whale_monitor_min_notional_usd, open, 250000.0)                                              \
  X(decimal, whale_monitor_scan_interval_hours, open, 1.0)                                                \
  X(whole_number, whale_monitor_max_tracked_wallets, open, 10)                                            \
  X(flag, whale_monitor_auto_promote_enabled, open, true)                                                 \
  X(whole_number, whale_monitor_max_promoted_wallets, open, 10)                                           \
  X(whole_number, whale_monitor_min_trade_count, open, 100)                                               \
  X(decimal, whale_monitor_min_total_pnl, open, 100000.0)                                                 \
  X(decimal, whale_monitor_min_positive_position_ratio, open, 0.65)                                       \
  X(decimal, whale_monitor_min_capital_efficiency_ratio, open, 0.03)                                      \
  X(decimal, whale_monitor_min_honesty_ratio, open, 0.8)                                                  \
  X(decimal, whale_monitor_min_open_pnl_pct, open, 0.0)                                                   \
  X(flag, ai_confluence_enabled, open, false)                                                             \
  X(text, ai_confluence_mode, open, "log_only")                                                           \
  X(optional_text, ai_openrouter_api_key, secret, )                                                       \
  X(text_list, ai_confluence_models, open, "openrouter/free", "", "", "", "")                             \
  X(five_flags, ai_web_search_enabled_models, open, )                                                     \
  X(text, ai_web_search_engine, open, "auto")                                                             \
  X(whole_number, ai_web_search_max_results, open, 5)                                                     \
  X(whole_number, ai_web_search_max_total_results, open, 20)                                              \
  X(text, ai_web_search_search_context_size, open, "medium")                                              \
  X(whole_number, ai_web_search_max_characters, open, 0)                                                  \
  X(text_list, ai_web_search_allowed_domains, open, )                                                     \
  X(text_list, ai_web_search_excluded_domains, open, )                                                    \
  X(text, ai_web_search_user_location_city, open, "")                                                     \
  X(text, ai_web_search_user_location_region, open, "")                                                   \
  X(text, ai_web_search_user_location_country, open, "")                                                  \
  X(text, ai_web_search_user_location_timezone, open, "")                                                 \
  X(text_list, ai_provider_order, open, )                                                                 \
  X(whole_number, ai_min_allow_votes, open, 4)                                                            \
  X(decimal, ai_min_confidence, open, 0.7)                                                                \
  X(decimal, ai_timeout_seconds, open, 20.0)                                                              \
  X(decimal, ai_stale_context_confidence_cap, open, 0.65)                                                 \
  X(decimal, fill_timeout_seconds, open, 60.0)                                                            \
  X(optional_text, telegram_bot_token, secret, )                                                          \
  X(text_list, telegram_allowed_chat_ids, open, )                                                         \
  X(decimal, telegram_poll_interval_seconds, open, 5.0)                                                   \
  X(flag, telegram_notify_signals, open, false)                                                           \
  X(text, ziva_relayer_host, open, DEFAULT_ZIVA_RELAYER_HOST)                                             \
  X(text_list, pusd_rpc_endpoints, open, DEFAULT_PUSD_RPC_ENDPOINT_1, DEFAULT_PUSD_RPC_ENDPOINT_2)        \
  X(text, openrouter_base_url, open, DEFAULT_OPENROUTER_BASE_URL)                                         \
  X(text, telegram_api_base_url, open, DEFAULT_TELEGRAM_API_BASE_URL)                                     \
  X(text, news_aggregator_base_url, open, DEFAULT_NEWS_AGGREGATOR_BASE_URL)

// Number of documented keys, which come first in the table.
inline constexpr std::size_t DOCUMENTED_SETTINGS_KEYS = 122;

// A hand-set management key or alert secret shorter than this (in characters,
// once trimmed) stops the start, naming the key; an alert secret that is not
// usable (below) is left to the webhook, which then refuses every call. Both
// are kept trimmed, as their length is counted: the header a web client
// sends never carries the blanks around a value.
inline constexpr std::size_t MIN_SECRET_CHARACTERS = 16;
// Whether an alert secret can be used: set, not blank once trimmed, and,
// lower-cased, none of the placeholders "default", "change-me", "changeme".
bool is_usable_alert_secret(const std::optional<std::string>& secret);

// Why the item at `place` (counted from 1) of an allow-list is no chat id
// (its text trimmed), or none: the one check of a chat id, whatever its
// source.
std::optional<std::string> refused_chat_id(std::size_t place, const Json& item);

// Whether a configuration key names a secret: it ends in "_api_key",
// "_private_key", "_secret", "_passphrase" or "_token". Such keys are never
// stored in the runtime configuration nor shown by the web API.
bool is_secret_config_key(std::string_view key);
// A copy of the object without its secret-named keys; other values as given.
Json without_secret_keys(const Json& object);

struct SettingKey {
  std::string_view name;
  SettingKind kind;
  bool secret;
};

// A refused setting: every failing key with its reason. what() lists them.
class SettingsError : public std::runtime_error {
 public:
  struct Failure {
    std::string key;  // empty for a rule between keys
    std::string message;
    // A rule between keys: the keys it reads, the one that gives way first
    // (a size before its cap, a level before the switch that turns its
    // protection on, the lower bound of a window before the upper).
    std::vector<std::string> rule_keys{};
    // A rule between keys: the value nearest the refused one that the rule
    // takes for the key that gives way (a size equal to the cap, a trigger
    // of 100), and what that value is ("the max_usd_size").
    Json gives_way_to = nullptr;
    std::string gives_way_as{};
    // Where the values came from, as a refused start names them: a key's
    // place ("the environment variable PORT", "PORT on line 2 of
    // /path/.env", "its default"), or for a rule each of its keys' places
    // ("max_usd_size: MAX_USD_SIZE on line 1 of /path/.env;
    // copy_order_usd_size: its default"). Empty where no load set it.
    std::string where{};
    // The keys the failure names: its key, or the rule's keys.
    std::vector<std::string> named() const { return key.empty() ? rule_keys : std::vector<std::string>{key}; }
  };
  explicit SettingsError(std::vector<Failure> failures);
  const std::vector<Failure>& failures() const { return failures_; }
  // what() with each failure's place after it, as a refused start prints it.
  std::string text_with_places() const;

 private:
  std::vector<Failure> failures_;
};

struct Settings {
#define QUILLMOOR_SETTINGS_FIELD(kind, name, secrecy, ...) setting_types::kind name{__VA_ARGS__};
  QUILLMOOR_SETTINGS_KEYS(QUILLMOOR_SETTINGS_FIELD)
#undef QUILLMOOR_SETTINGS_FIELD

  // Every key in declaration order.
  static const std::vector<SettingKey>& keys();
  // The key of that exact name; nullptr for a name that is no key.
  static const SettingKey* find_key(std::string_view name);
  // The key of that name in any letter case, as the environment and the
  // settings file name it (ASCII letters only); nullptr for none.
  static const SettingKey* find_key_any_case(std::string_view name);

  // The current value as JSON (a path as its text, none as null); none for a
  // name that is no key.
  std::optional<Json> get(std::string_view name) const;
  // Converts `value` to the key's type, holds it to the key's limit and
  // assigns it when the record rules pass with it. Throws SettingsError for a
  // name that is no key, a value that does not convert or passes no limit,
  // or a record rule that fails; nothing changes then.
  void set(std::string_view name, const Json& value);
  // set() for every member of a JSON object (key → value) at once: all keys
  // are converted and held to their limits on a copy, the record rules run
  // once on the whole result, and the record takes every value or none, so
  // the order of the keys never decides. A refusal names every key that
  // failed (in patch order), or else every failing record rule.
  void apply_patch(const Json& patch);
  // The conversion alone: `value` as the key's type, in its JSON form, held
  // to the key's limit (the record rules are not run). Throws SettingsError
  // like set(). Text converts as it would from the environment; numbers,
  // flags, lists and null convert where the type allows. A decimal key takes
  // finite values only ("inf", "-inf" and "nan" are refused).
  static Json convert(std::string_view name, const Json& value);

  // A value the key's own limit refuses, held to that limit as nearly as it
  // keeps what was meant (for a value a start finds stored): a number
  // outside its range becomes the nearest value in range (a quorum of 6 is
  // 5, a balance past its top is its top, one millionth inside a bound the
  // range leaves out), and past an end that stands for "no limit" on the
  // side where its key holds back more, the tightest limit beside it (a
  // count of positions of -5 is 0, not -1); a list past its size keeps its
  // entries that fit, in order, unless none does. None when nothing is kept
  // so (a text; a value that does not convert or is no finite number, which
  // has no nearest value). `as` says what the value is ("the nearest value
  // its range takes", "the entries that fit"). Every key with a range has
  // its side told, in one table.
  struct Held {
    Json value;
    std::string as;
  };
  static std::optional<Held> nearest_within_limit(std::string_view name, const Json& value);
  // Whether `to` holds back less than `from` for the key: a higher size or
  // cap, a lower gate, quorum or cooldown. False for a key without a range,
  // and for values that are no numbers.
  static bool loosens(std::string_view name, const Json& from, const Json& to);

  // The environment names of the keys that live trading needs and lacks.
  std::vector<std::string> validate_required_keys() const;

  // Builds the record from the environment, the settings file `env_file`
  // (a missing file is no error) and the defaults. Throws SettingsError.
  static Settings load(const std::filesystem::path& env_file);
};

// The one instance.
Settings& settings();

// Where a start takes `key` from outside the stored state: the environment
// variable of its name (any case, chosen as the load chooses) or its last
// line in the settings file `env_file`, with the raw text found there; none
// when neither sets it. `where` names the place ("the environment variable
// TELEGRAM_ALLOWED_CHAT_IDS", "TELEGRAM_ALLOWED_CHAT_IDS on line 3 of
// /path/.env"): a variable the start copied from the settings file is told
// as that file's line. A refused value at load names its place the same way,
// and a refused rule between keys the place of each of its keys. Throws
// SettingsError when the settings file cannot be read.
struct OutsideValue {
  std::string where;
  std::string text;
};
std::optional<OutsideValue> set_outside(std::string_view key, const std::filesystem::path& env_file);
// The start copies the settings file's lines into the environment (the
// entry's _load_env_file): each name it set, so that a value found under it
// is told as the settings file's line, not as an environment variable.
void note_copied_from_settings_file(std::string_view name);

// A change of a setting or a credential that cannot be kept: a state file's
// last write has failed (the text is the state's refusal, "State cannot be
// saved: <file>: <error>"), or the credentials key file cannot be written.
// Nothing has changed when it is thrown. The web routes answer it with 503
// and its text; the Telegram bot answers it in the chat.
class ChangeNotSaved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Throws ChangeNotSaved with the state's refusal while a state file's last
// write has failed. Every road that changes a setting or a credential calls
// it before it changes anything.
void refuse_change_while_state_unsaved();

// A number for a run-time configuration key that is no setting
// (whale_min_profit_pct): read as a decimal setting reads it, finite only,
// and held to the key's range. Throws SettingsError naming the key.
Json convert_decimal_key(std::string_view name, const Json& value);

// A list's numbers as their text (7 is "7", 7.0 is "7.0"), as a run-time
// change takes a list; other items, and a value that is no list, as given.
Json numbers_as_text(const Json& value);

// A list for a run-time configuration key that is no setting
// (tracked_wallets, tracked_wallets_manual): read as a list setting reads it
// (a text split at commas, null none, a flat list of texts and numbers, a
// number as its text) and held to the
// key's size when it has one. Throws SettingsError naming the key.
Json convert_text_list_key(std::string_view name, const Json& value);

// A value as an error text shows it: its literal form with at most 80
// characters of its text ("..." marks a cut), or "[REDACTED]" when it looks
// like a key or a token.
std::string shown_in_error(const Json& value);

// The pause a loop takes for an interval setting's `value` (in the setting's
// unit): the value, or `floor` when the value lies below it or is no finite
// number. The settings refuse an interval of 0 or less; this holds for
// whatever still reaches a loop (a value set in code, one read from a store),
// so that no loop ever spins.
double interval_at_least(double value, double floor);

// The settings file's bytes; none when there is no file. Anything there that
// is not a regular file, or cannot be read, throws SettingsError naming it.
std::optional<std::string> read_settings_file_text(const std::filesystem::path& file);

// Settings-file lines as (key, value) pairs in file order; keys as written.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// Raw-value rules.
std::string _normalize_builtin_url_defaults(const std::optional<std::string>& value);
std::vector<std::string> _split_csv(std::string_view text);
setting_types::five_flags _parse_bool_list(std::string_view text);
setting_types::five_flags _parse_bool_list(const Json& value);  // null, a list or a text

// The check of the working folder's settings file: creates ".env" from
// ".env.example" when only the example exists (one line on `out`); without
// either and without QUILLMOOR_ALLOW_MISSING_DOTENV writes two lines to `err`
// and throws std::runtime_error(".env file is required to start Quillmoor.").
void ensure_env_file(std::ostream& out, std::ostream& err);

// The start: the check above, then settings() loaded from env_file_path().
// Returns 0, or 1 after writing the failure's text to `err`.
int load_settings_at_start(std::ostream& out, std::ostream& err);
int load_settings_at_start();

}  // namespace quillmoor::app
