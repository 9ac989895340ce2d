/*
 * Masks secrets in text bound for the log and turns loosely typed input such as outcomes, wallets,
 * prices and timestamps into strict values. Log text goes through three regex passes in a fixed
 * order: keys, wallet addresses, then query values. The wallet and position helpers bring
 * differently spelt input to one form, so their results can be compared and used as keys. Input
 * that doesn't fit mostly gives an empty optional or false; only stamping a signal throws by
 * itself. The compiled patterns are built on first use and not changed after.
 */
#include "app/utils/utils.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "app/config.hpp"
#include "app/validators.hpp"
#include "platform/clock.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/regex.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

const std::string WS = value::WS_CLASS;

const std::vector<value::Regex>& API_KEY_PATTERNS() {
  static const std::vector<value::Regex> patterns = [] {
    value::RegexOptions ci{.caseless = true};
    std::vector<value::Regex> p;
    p.emplace_back(std::string("sk-or-v1-[a-zA-Z0-9]{20,}"), ci);
    p.emplace_back("ziva_[a-fA-F0-9]{64}", ci);
    // The separator may be ":" or "=", with quotes and white space around it, and the value needs
    // at least 20 characters, so "secret: short" stays readable. A closing quote is not part of
    // the match and remains in the text.
    p.emplace_back("(?:key|api[_-]?key|token|secret|passphrase)[\"']?[" + WS + "]*[:=][" + WS + "]*[\"']?([a-zA-Z0-9_-]{20,})",
                   ci);
    return p;
  }();
  return patterns;
}

const value::Regex& WALLET_IN_TEXT_RE() {
  static const value::Regex re("(0x[a-fA-F0-9]{40})");
  return re;
}

// _redact_sensitive_urls finds the name for a pattern by its index here, so the patterns must stay
// one per name and in this order.
constexpr std::array<const char*, 10> SENSITIVE_NAMES = {"key",    "api_key", "api-key", "token", "secret",
                                                         "passphrase", "apikey", "user", "address", "wallet"};

// Group 1 holds the "?" or "&" before the name so the replacement can put it back. The value runs
// to the next "&" or white space and must not be empty.
const std::vector<value::Regex>& SENSITIVE_URL_PATTERNS() {
  static const std::vector<value::Regex> patterns = [] {
    std::vector<value::Regex> p;
    for (const char* name : SENSITIVE_NAMES) {
      // The names hold only letters, "_" and "-": nothing to escape outside a class.
      p.emplace_back(std::string("([?&])") + name + "=([^&" + WS + "]+)", value::RegexOptions{.caseless = true});
    }
    return p;
  }();
  return patterns;
}

}  // namespace

std::string _redact_api_keys(std::string_view text) {
  std::string out(text);
  // Each pattern works on the result of the one before, so text already masked is seen by the
  // later ones.
  for (auto& re : API_KEY_PATTERNS()) out = re.replace_all(out, "[REDACTED-API-KEY]");
  return out;
}

std::string _redact_wallet_addresses(std::string_view text) {
  return WALLET_IN_TEXT_RE().replace_all(text, "0x[REDACTED]");
}

std::string _redact_sensitive_urls(std::string_view text) {
  std::string out(text);
  const auto& patterns = SENSITIVE_URL_PATTERNS();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string name = SENSITIVE_NAMES[i];
    // The name is written from the table, not from the match: "?TOKEN=abc" becomes
    // "?token=[REDACTED]".
    out = patterns[i].replace_all(out, [&name](const value::RegexMatch& m) { return m.group(1) + name + "=[REDACTED]"; });
  }
  return out;
}

// The order shows in the result. A long "token=" value is taken whole by the key pass, which
// leaves no "name=" for the query pass; a short one is left to the query pass. An address in
// "user=" first becomes "0x[REDACTED]" and then "[REDACTED]".
std::string safe_log_message(std::string_view msg) {
  return _redact_sensitive_urls(_redact_wallet_addresses(_redact_api_keys(msg)));
}

std::optional<OutcomeSide> _parse_outcome(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  OutcomeSide o(*v);
  if (o == OutcomeSide::yes) return OutcomeSide::yes;
  if (o == OutcomeSide::no) return OutcomeSide::no;
  return std::nullopt;
}

bool _is_valid_wallet(std::string_view v) { return validate_wallet_address(v); }
bool _is_valid_wallet(const value::Json& v) { return validate_wallet_address(v); }

std::string _wallet_norm(std::string_view v) { return value::to_lower(value::strip(v)); }

std::string _wallet_norm(const std::optional<std::string>& v) { return v ? _wallet_norm(std::string_view(*v)) : ""; }

// Null gives an empty string; a value of another type goes through its text form, so a number is
// normalised too instead of failing.
std::string _wallet_norm(const value::Json& v) {
  if (v.is_null()) return "";
  return value::to_lower(value::strip(value::to_text(v)));
}

// Takes either a bare string or an object with "proxy_wallet". The text is normalised before it is
// checked, so the wallet returned is the trimmed, lower-case form.
std::optional<std::string> _manual_wallet(const value::Json& entry) {
  const value::Json* address = &entry;
  if (entry.is_object()) {
    auto it = entry.find("proxy_wallet");
    if (it == entry.end()) return std::nullopt;
    address = &*it;
  }
  if (!address->is_string()) return std::nullopt;
  std::string wallet = _wallet_norm(address->get_ref<const std::string&>());
  if (!_is_valid_wallet(wallet)) return std::nullopt;
  return wallet;
}

// The length is measured on the normalised text, but the entry is shown as it was given. A longer
// string, such as "0x" with 64 digits (66 characters), goes to shown_in_error instead.
std::string _shown_wallet_entry(const value::Json& entry) {
  // Wallet-shaped: "0x", a wallet's 40 characters and a couple of stray ones.
  constexpr std::size_t WALLET_SHAPED_MOST = 44;
  if (entry.is_string()) {
    const std::string wallet = _wallet_norm(entry.get_ref<const std::string&>());
    if (wallet.starts_with("0x") && wallet.size() <= WALLET_SHAPED_MOST) return value::literal(entry);
  }
  return shown_in_error(entry);
}

value::Json _stamp_signal(const value::Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("payload must be an object");
  value::Json out = payload;
  // Works on the copy, so the caller's payload keeps its old content; a "local_timestamp" already
  // there is overwritten.
  out["local_timestamp"] =
      value::format_iso_local(value::instant_from_seconds(platform::now()), value::TimeSpec::Seconds);
  return out;
}

// Both bounds are excluded, and NaN fails the comparisons, so it counts as no price.
bool _has_price(std::optional<double> v) { return v && *v > 0.0 && *v < 1.0; }

// Wallets are normalised before they enter the set, so two settings that differ only in case or
// outer spaces give one entry.
std::set<std::string> _self_wallets_from_settings(const Settings& s) {
  std::set<std::string> out;
  for (const auto* w : {&s.ziva_funder, &s.ziva_proxy_wallet})
    if (*w && !(*w)->empty() && _is_valid_wallet(std::string_view(**w))) out.insert(_wallet_norm(*w));
  return out;
}

// Only the outcome changes case and nothing is trimmed: "My-Market" and "yes" give
// "My-Market:YES".
std::string _position_key(std::string_view market_slug, std::string_view outcome) {
  return std::string(market_slug) + ":" + value::to_upper(outcome);
}

std::string _position_key(std::string_view market_slug, const OutcomeSide& outcome) {
  return _position_key(market_slug, std::string_view(outcome.value()));
}

std::string _position_outcome(std::string_view outcome, std::string_view outcome_name) {
  const std::string_view name = value::strip(outcome_name);
  if (name.empty()) return std::string(outcome);
  const std::string word = value::to_upper(name);
  // A yes/no market's side keeps its own spelling; any other outcome its name's.
  if (word == value::to_upper(value::strip(outcome)) && (word == "YES" || word == "NO")) return std::string(outcome);
  return std::string(name);
}

// The result is the distance to a payout of 1.0 in percent of that payout, not of the price paid:
// 0.25 gives 75.
std::optional<double> _single_outcome_potential_profit_pct(std::optional<double> price) {
  if (!price || *price <= 0.0 || *price >= 1.0) return std::nullopt;
  return (1.0 - *price) * 100.0;
}

// The same side gets its price back unclamped. Two different sides are taken as complements,
// clamped to 0.0001 and 0.9999: 0.99995 leaves 0.00005, which becomes 0.0001.
std::optional<double> _price_for_side_from_trade_price(std::optional<double> source_price,
                                                       const OutcomeSide& source_side,
                                                       const OutcomeSide& target_side) {
  if (!source_price || *source_price <= 0.0 || *source_price >= 1.0) return std::nullopt;
  if (target_side == source_side) return *source_price;
  double complement = 1.0 - *source_price;
  double capped = 0.9999;
  if (complement < capped) capped = complement;
  double out = 0.0001;
  if (capped > out) out = capped;
  return out;
}

// An absent or empty vote list gives false, so "no votes" stays distinct from "votes, but none
// with a side". A vote that is not an object counts as unusable.
bool _ai_all_votes_unusable(const value::Json& confluence) {
  if (!confluence.is_object()) return false;
  auto it = confluence.find("votes");
  if (it == confluence.end() || it->is_null() || it->empty()) return false;
  for (const auto& vote : *it) {
    if (vote.is_object()) {
      auto side = vote.find("side");
      if (side != vote.end() && !side->is_null()) return false;
    }
  }
  return true;
}

std::string _get_today_date_str() {
  return value::strftime_utc(value::instant_from_seconds(platform::now()), "%Y-%m-%d");
}

std::optional<std::int64_t> _coerce_timestamp(const value::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Checked before the cast, because converting a double outside the range of int64 is
    // undefined. The upper bound is 2^63, one more than the largest int64, hence ">=".
    if (!std::isfinite(d) || d <= -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);  // truncates toward zero
  }
  if (v.is_number()) return value::as_int64(v);
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  // Says only that the text holds no sign, dot, underscore or ASCII space. A word passes too,
  // fails in parse_int and goes on to the ISO parser.
  bool digits_only = !text.empty();
  for (char c : text)
    if (c == '+' || c == '-' || c == '_' || c == '.' || static_cast<unsigned char>(c) <= ' ') digits_only = false;
  if (digits_only && value::strip(text).size() == text.size()) {
    if (auto n = value::parse_int(text)) return n;
  }
  std::string iso;
  // "Z" is spelt out as an offset, so the time is read as UTC; text with no zone is read as local
  // time.
  for (char c : text) {
    if (c == 'Z')
      iso += "+00:00";
    else
      iso += c;
  }
  return value::parse_iso8601_seconds(iso, value::NaiveZone::Local);
}

std::optional<double> legacy_profit_pct_to_price_cap(const value::Json& v) {
  std::optional<double> pct;
  if (v.is_string())
    pct = value::parse_float(v.get_ref<const std::string&>());
  else if (!v.is_boolean())
    pct = value::as_double(v);
  if (!pct) return std::nullopt;
  // A profit of 20 percent gives a cap of 0.8; 150 gives -0.5, raised to 0.0; -10 gives 1.1,
  // lowered to 1.0.
  double x = 1.0 - *pct / 100.0;
  // min(1.0, x) and then max(0.0, ·), each keeping its first operand unless
  // the comparison holds: NaN gives 1.0.
  double capped = 1.0;
  if (x < capped) capped = x;
  double out = 0.0;
  if (capped > out) out = capped;
  return out;
}

}  // namespace quillmoor::app
