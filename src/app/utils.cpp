/*
 * Masks secrets in text bound for the log and converts an old percentage setting to a price cap.
 * Masking runs as a chain of regex replacements over the whole text: API keys, then wallet
 * addresses, then query values. The pattern lists are built once, on first use, and shared by
 * later calls.
 */
#include "app/utils.hpp"

#include <array>
#include <vector>

#include "platform/value/regex.hpp"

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
    // The whole match is replaced, name included, and only values of 20 or more characters
    // qualify. A value already masked by an earlier pattern starts with "[", which this one cannot
    // match, so it is not masked twice.
    p.emplace_back("(?:key|api[_-]?key|token|secret|passphrase)[\"']?[" + WS + "]*[:=][" + WS + "]*[\"']?([a-zA-Z0-9_-]{20,})",
                   ci);
    return p;
  }();
  return patterns;
}

const value::Regex& WALLET_ADDRESS_RE() {
  static const value::Regex re("(0x[a-fA-F0-9]{40})");
  return re;
}

// Entry i belongs to pattern i of SENSITIVE_URL_PATTERNS(), and the masking loop relies on that
// shared index.
constexpr std::array<const char*, 10> SENSITIVE_NAMES = {"key",    "api_key", "api-key", "token", "secret",
                                                         "passphrase", "apikey", "user", "address", "wallet"};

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
  for (auto& re : API_KEY_PATTERNS()) out = re.replace_all(out, "[REDACTED-API-KEY]");
  return out;
}

std::string _redact_wallet_addresses(std::string_view text) {
  return WALLET_ADDRESS_RE().replace_all(text, "0x[REDACTED]");
}

std::string _redact_sensitive_urls(std::string_view text) {
  std::string out(text);
  const auto& patterns = SENSITIVE_URL_PATTERNS();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string name = SENSITIVE_NAMES[i];
    // Group 1 puts back the "?" or "&", and the name is written as listed: "?TOKEN=abc&x=1"
    // becomes "?token=[REDACTED]&x=1".
    out = patterns[i].replace_all(out, [&name](const value::RegexMatch& m) { return m.group(1) + name + "=[REDACTED]"; });
  }
  return out;
}

std::string safe_log_message(std::string_view msg) {
  return _redact_sensitive_urls(_redact_wallet_addresses(_redact_api_keys(msg)));
}

// For example "25" gives 0.75, 150 gives -0.5 and is raised to 0.0, and -10 gives 1.1 and is
// lowered to 1.0.
std::optional<double> legacy_profit_pct_to_price_cap(const value::Json& v) {
  std::optional<double> pct;
  if (v.is_string())
    pct = value::parse_float(v.get_ref<const std::string&>());
  else if (!v.is_boolean())
    pct = value::as_double(v);
  if (!pct) return std::nullopt;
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
