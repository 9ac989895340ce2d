#pragma once
// Small helpers shared by the services: console colours, log-text masking,
// and the stateless conversions of outcomes, wallets, prices, counts and
// timestamps that the strategies compare and store.
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/models.hpp"
#include "app/validators.hpp"
#include "platform/log/color_formatter.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "platform/task.hpp"

namespace quillmoor::platform::net {
class HttpClient;
}

namespace quillmoor::app {

using platform::ColorFormatter;
class AlertServiceInterface;

// The model-routing service's API keys begin with this prefix.
inline constexpr const char* OPENROUTER_KEY_PREFIX = "sk-or-v1-";

std::string _redact_api_keys(std::string_view text);
std::string _redact_wallet_addresses(std::string_view text);
std::string _redact_sensitive_urls(std::string_view text);

// Masks API keys, wallet addresses and sensitive query values in a text
// before it is logged; no value reads "None".
std::string safe_log_message(std::string_view msg);
inline std::string safe_log_message(const char* msg) {
  return msg ? safe_log_message(std::string_view(msg)) : std::string("None");
}
inline std::string safe_log_message(const std::string& msg) { return safe_log_message(std::string_view(msg)); }
inline std::string safe_log_message(std::nullptr_t) { return "None"; }
inline std::string safe_log_message(const std::optional<std::string>& msg) {
  return msg ? safe_log_message(std::string_view(*msg)) : std::string("None");
}
template <class T>
  requires std::is_arithmetic_v<T>
std::string safe_log_message(T v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "True" : "False";
  else if constexpr (std::is_floating_point_v<T>)
    return platform::value::format_number(static_cast<double>(v));
  else
    return std::to_string(v);
}

struct Settings;

// ---- outcomes, wallets, prices, counts, timestamps -----------------------------------

// Trimmed and upper-cased: "YES" and "NO" give the two constants; none for
// none, the empty text and any other outcome name.
std::optional<OutcomeSide> _parse_outcome(const std::optional<std::string>& value);

// validate_wallet_address of the value; a value that is no text is invalid.
bool _is_valid_wallet(std::string_view value);
bool _is_valid_wallet(const platform::value::Json& value);
template <TextArgument S>
bool _is_valid_wallet(const S& value) {
  return _is_valid_wallet(std::string_view(value));
}

// The value's text, trimmed and lower-cased; "" for none or null. Not checked.
std::string _wallet_norm(const std::optional<std::string>& value);
std::string _wallet_norm(const platform::value::Json& value);
std::string _wallet_norm(std::string_view value);
template <TextArgument S>
std::string _wallet_norm(const S& value) {
  return _wallet_norm(std::string_view(value));
}

// A manual wallet entry (stored, or sent to the runtime configuration) as
// the wallet it names: a wallet address, or a mapping whose `proxy_wallet` is
// one, trimmed and lower-cased; none for any other entry.
std::optional<std::string> _manual_wallet(const platform::value::Json& entry);
// An entry that names no wallet as a message shows it: a wallet-shaped text
// ("0x" and at most 44 characters) in full, anything else as an error text
// shows a value, so that a key pasted in its place is never echoed.
std::string _shown_wallet_entry(const platform::value::Json& entry);

// A new object: every entry of `payload` in order, then "local_timestamp" =
// the local time with its UTC offset, ISO 8601 to whole seconds (replaced in
// place when present). Throws std::invalid_argument for a payload that is no
// object.
platform::value::Json _stamp_signal(const platform::value::Json& payload);

// Present and strictly between 0 and 1.
bool _has_price(std::optional<double> value);

// The normal forms of the valid ones of `ziva_funder` and `ziva_proxy_wallet`.
std::set<std::string> _self_wallets_from_settings(const Settings& settings);

// market_slug + ":" + the outcome's text upper-cased (neither trimmed).
std::string _position_key(std::string_view market_slug, const OutcomeSide& outcome);
std::string _position_key(std::string_view market_slug, std::string_view outcome);

// The outcome a position of one token is known by, keyed by and labelled
// with on every record it makes (decisions, closed trades, the history): the
// outcome name, trimmed, unless it is none or a yes/no market's own side
// (compared trimmed and upper-cased); else `outcome` as given. A named
// outcome sent as YES with its name ("Alice", "Bob"), or as its own side
// ("ALICE" named "Alice"), is known by its name, as the wallet's positions
// list it; YES with the name "Yes" is YES.
std::string _position_outcome(std::string_view outcome, std::string_view outcome_name);

// A cap of open positions: -1 sets none (the risk controller admits every
// buy, the strategies search on); any other cap is reached once `open`
// positions are at least it, so 0 holds every buy.
inline constexpr std::int64_t NO_POSITION_LIMIT = -1;
inline bool position_limit_reached(std::int64_t open, std::int64_t limit) {
  return limit != NO_POSITION_LIMIT && open >= limit;
}

// Counts the items by iterating once; minimum <= count <= maximum.
template <std::ranges::input_range R>
bool _count_between(R&& items, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t count = 0;
  for (auto it = std::ranges::begin(items); it != std::ranges::end(items); ++it) ++count;
  return minimum <= count && count <= maximum;
}

// (1 - price) * 100 for a price strictly between 0 and 1, else none.
std::optional<double> _single_outcome_potential_profit_pct(std::optional<double> price);

// The price of `target_side` from a trade at `source_price` on `source_side`
// of a two-outcome market: the price itself for the same side, else its
// complement held in [0.0001, 0.9999]; none for a price outside (0, 1).
std::optional<double> _price_for_side_from_trade_price(std::optional<double> source_price,
                                                       const OutcomeSide& source_side,
                                                       const OutcomeSide& target_side);

// True when the object's "votes" hold at least one vote and none of them has a
// non-null "side".
bool _ai_all_votes_unusable(const platform::value::Json& confluence);

// Today's date in UTC, "YYYY-MM-DD".
std::string _get_today_date_str();

// Whole epoch seconds from a number (truncated), a flag, digit text or an ISO
// 8601 text ("Z" read as UTC, no offset as local time); none otherwise.
std::optional<std::int64_t> _coerce_timestamp(const platform::value::Json& value);

// The legacy least-profit percentage as a price cap: 1 - pct/100 held in
// [0, 1] (NaN gives 1.0); none for null, a flag or text that is no number.
std::optional<double> legacy_profit_pct_to_price_cap(const platform::value::Json& min_profit_pct);
inline std::optional<double> legacy_profit_pct_to_price_cap(double min_profit_pct) {
  return legacy_profit_pct_to_price_cap(platform::value::Json(min_profit_pct));
}

// ---- signal notices (signals.cpp) ----------------------------------------------------

// The Telegram text of a strategy's signal: "<title> (ACCEPTED|SKIPPED)", then
// "Market: ", "Outcome: " and "Reason: " lines for the payload's
// "market_slug", "outcome" and "reason" when present and neither null nor "".
// Title: "Copy Signal" for "copy", else "Unknown Signal".
std::string _format_signal_message(std::string_view signal_type, const platform::value::Json& payload);

// When the runtime configuration `config` has a true "telegram_notify_signals",
// sends the signal's text through _notify_telegram with the window
// `cooldown_seconds` of `settings`.
platform::Task<void> _notify_signal_if_enabled(const Settings& settings, AlertServiceInterface& service,
                                               platform::value::Json config, std::string signal_type,
                                               platform::value::Json signal_payload,
                                               std::optional<std::string> dedupe_key = std::nullopt);

// Sends `message` through the service's Telegram notifier. Quietly nothing
// without a notifier, for a blank message, or while `dedupe_key` was marked
// in the service's state store less than `dedupe_seconds` ago (when both are
// given). A successful send marks a given key. A failed send is logged as a
// warning "Telegram notification failed: <error>" and not raised.
platform::Task<void> _notify_telegram(AlertServiceInterface& service, std::string message,
                                      std::optional<std::string> dedupe_key = std::nullopt,
                                      std::int64_t dedupe_seconds = 0);

// ---- trade notices (trade_notice.cpp) -------------------------------------------------

// The lines of a trade notice, each as given (the formatter writes "N/A" for
// an empty text and for a size or PnL it does not show).
struct TradeNoticeLines {
  std::string action;  // normalised: "OPEN", "CLOSE" or another upper-case word
  bool dry_run = true;
  std::string source;
  std::string close_by;
  std::string event_link;  // "N/A" when there is none
  std::optional<double> usd_size;
  std::optional<double> share_size;
  std::optional<double> pnl;
  std::string order_id;
};

// The notice: "Position <action>(PAPER|LIVE)" with a blank before "(" unless
// the action is "CLOSE"; "Source: ", "Close by: " (CLOSE only), "Event: ",
// "USD Size: " and "Share Size: " (a size above 0 rounded to 6 places in the
// shortest form: "25.0", "5e-05"; else "N/A"), "PnL: " (CLOSE only; "$" and
// "%+.2f", or "N/A"), "Order ID: " and "Time: " (the clock's local time, ISO
// 8601 to whole seconds with its UTC offset). Lines joined by "\n".
std::string _format_trade_notice(const TradeNoticeLines& lines);

// The exchange's public page "https://<site>/<kind>/<slug percent-encoded as
// one path segment>"; "N/A" for an empty slug.
std::string _exchange_page_link(std::string_view kind, std::string_view slug);

// ---- account queries (account.cpp) --------------------------------------------------
// None of them raises.

// (balance >= required_usd, balance) with the service's available trading
// balance; (false, none) when it gives none or fails.
platform::Task<std::pair<bool, std::optional<double>>> _check_sufficient_balance(AlertServiceInterface& service,
                                                                                 double required_usd);

// The account's own wallets (normalised: the settings' valid funder and proxy
// wallet, and the holders of the funder's positions) and the positive event
// ids of those positions. A failed position request is logged at debug level
// and leaves what was gathered before it.
platform::Task<std::pair<std::set<std::string>, std::set<std::int64_t>>> _get_account_related_context(
    const Settings& settings, AlertServiceInterface& service);

// The size of the first open position (the simulated account's in dry-run
// mode, else the wallet's) whose slug equals `market_slug` and whose outcome
// equals `outcome` after upper-casing both; none when there is none or the
// request fails.
platform::Task<std::optional<double>> _get_actual_position_size(AlertServiceInterface& service,
                                                                std::string market_slug, std::string outcome);
platform::Task<std::optional<double>> _get_actual_position_size(AlertServiceInterface& service,
                                                                std::string market_slug, const OutcomeSide& outcome);

// ---- news-link decoder (news.cpp) ---------------------------------------------------
// The news aggregator is the setting `news_aggregator_base_url`; its host
// recognises article links and receives the requests.

// The publisher's link behind an aggregator article link ("/articles/<id>",
// "/rss/articles/<id>" or ".../read/<id>" on the aggregator's host). Any other
// link comes back unchanged, without a request. Without `client` a client of
// its own (10 s time-out, following redirects) serves the call. Never raises:
// a failure gives the article link, or `source_url` when it comes before the
// resolution.
platform::Task<std::string> decode_google_news_url(std::string source_url,
                                                   platform::net::HttpClient* client = nullptr);

// The two steps for one article id: the article page (else its feed form)
// gives signature and timestamp, the batch endpoint the publisher's link.
// Answers the aggregator's article link for the id whenever that fails.
// `follow_redirects`: whether the batch request follows redirects (the page
// reads always do).
platform::Task<std::string> _resolve_google_news_base64(std::string base64_str, platform::net::HttpClient& client,
                                                        bool follow_redirects = false);

}  // namespace quillmoor::app
