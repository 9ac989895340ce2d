// The model vote's stored state: a credits answer and a stored decision
// history, split at the first NUL byte (the first byte picks the answer's
// status). The credits answer goes through the key check, which always
// answers four keys; the history through the re-use search and the
// execution match and record, which never raise; a re-used size cut has a
// finite multiplier, and an execution record holds only finite numbers.
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/service/service.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"

using quillmoor::app::AlertService;
using quillmoor::app::ExecutionResult;
using Json = quillmoor::platform::value::Json;
namespace value = quillmoor::platform::value;

namespace {

constexpr std::int64_t NOW = 1'750'000'000;
constexpr std::array<int, 8> STATUSES = {200, 200, 200, 401, 403, 429, 500, 204};

void fuzz_credits(int status, std::string_view body) {
  Json answer;
  try {
    answer = AlertService::_ai_openrouter_status_of_answer(status, std::string(body), NOW);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"the key check raised");
  }
  FUZZ_CHECK(answer.size() == 4);
  static const std::set<std::string> states = {"verified", "invalid", "error", "network_error"};
  const std::string state = answer.at("state").get<std::string>();
  FUZZ_CHECK(states.count(state) == 1);
  FUZZ_CHECK(answer.at("verified").get<bool>() == (state == "verified"));
  FUZZ_CHECK(!answer.at("message").get<std::string>().empty());
  FUZZ_CHECK(answer.at("checked_at") == NOW);
  if (status != 200) FUZZ_CHECK(state != "verified");
  // A credits value that holds a number that is not finite is never shown.
  try {
    const Json parsed = value::parse_json(body);
    if (parsed.is_object() && parsed.contains("total_credits") && value::find_non_finite(parsed["total_credits"]))
      FUZZ_CHECK(state != "verified");
  } catch (const value::JsonParseError&) {
  }
}

void fuzz_history(std::string_view text) {
  Json history;
  try {
    history = value::parse_json(text);
  } catch (const value::JsonParseError&) {
    return;
  }
  static const std::set<std::string> execution_states = {"accepted", "rejected", "filled", "partial_fill",
                                                         "no_fill",  "canceled", "cancelled", "failed"};
  Json candidates = Json::array({Json::object(), Json{{"market_slug", "m"}, {"outcome", "yes"}, {"trade_side", "buy"}}});
  std::size_t looked = 0;
  if (history.is_array())
    for (const Json& entry : history) {
      if (++looked > 16) break;
      candidates.push_back(entry);
    }
  try {
    for (const Json& candidate : candidates) {
      const auto at = AlertService::_ai_confluence_duplicate_in(history, candidate, NOW, 86400.0);
      if (!at) continue;
      const Json& found = history.at(*at);
      FUZZ_CHECK(found.is_object());
      FUZZ_CHECK(found.at("dedupe_eligible") == true);
      FUZZ_CHECK(AlertService::_ai_confluence_decision_key(found) == AlertService::_ai_confluence_decision_key(candidate));
      // A re-used size cut is made again from a finite multiplier.
      if (found.contains("final_usd_size")) {
        const Json* aggregate = found.contains("aggregate") ? &found.at("aggregate") : nullptr;
        FUZZ_CHECK(aggregate && aggregate->is_object() && aggregate->contains("position_size_multiplier"));
        const Json& multiplier = aggregate->at("position_size_multiplier");
        FUZZ_CHECK(multiplier.is_number() || multiplier.is_string());
        FUZZ_CHECK(!value::find_non_finite(multiplier));
        if (multiplier.is_string()) {
          const auto read = value::parse_float(multiplier.get<std::string>());
          FUZZ_CHECK(read && std::isfinite(*read));
        }
      }
    }
    for (const Json& probe : candidates) {
      const auto at = AlertService::_ai_confluence_execution_match(history, probe);
      if (at) FUZZ_CHECK(history.at(*at).is_object());
      // The entry as an execution's details, and as a feed's order summary.
      for (const bool dry_run : {true, false}) {
        const ExecutionResult as_details{!dry_run, "r", std::nullopt, probe};
        const Json record = AlertService::_ai_confluence_execution_record(as_details, dry_run);
        FUZZ_CHECK(record.size() == 12);
        FUZZ_CHECK(!value::find_non_finite(record));
        FUZZ_CHECK(execution_states.count(record.at("state").get<std::string>()) == 1);
        const ExecutionResult as_order{true, "r", "id", Json{{"user_ws_order", probe}, {"user_ws_trades", probe}}};
        const Json again = AlertService::_ai_confluence_execution_record(as_order, dry_run);
        FUZZ_CHECK(!value::find_non_finite(again));
        FUZZ_CHECK(again.at("fill_count").get<std::int64_t>() == static_cast<std::int64_t>(again.at("user_ws_trades").size()));
        for (const char* size : {"filled_size", "requested_size"})
          FUZZ_CHECK(again.at(size).is_null() || again.at(size).is_number_float());
      }
    }
  } catch (const std::exception&) {
    FUZZ_CHECK(!"the history raised");
  }
}

}  // namespace

FUZZ_TARGET(vote_state) {
  quillmoor::fuzz::quiet_logs();
  if (size == 0) return 0;
  const int status = STATUSES[data[0] % STATUSES.size()];
  const std::string_view rest = quillmoor::fuzz::as_text(data + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  fuzz_credits(status, rest.substr(0, nul));
  if (nul != std::string_view::npos) fuzz_history(rest.substr(nul + 1));
  return 0;
}
