// CopyTradingStrategy: the leaderboard and profile queries and the
// best-effort leaderboard lookup for a set of wallets.
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/constants.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::strategies {

namespace net = platform::net;
namespace value = platform::value;
using platform::Task;
using dependencies::_error_text;
using copy_internal::copy_log;
using copy_internal::fetch_json;
using copy_internal::member;
using copy_internal::Query;

// The order of this list matters to the lookup: its boards are read in this order and the first
// board holding a wallet gives that wallet's entry.
const std::vector<std::string>& copy_internal::mix_categories() {
  // Built once, on the first call, and kept for the rest of the program, so the returned reference
  // stays valid.
  static const std::vector<std::string> categories(LEADERBOARD_MIX_CATEGORIES.begin(),
                                                   LEADERBOARD_MIX_CATEGORIES.end());
  return categories;
}

namespace {

// Both time-outs bound clients opened here or by fetch_json; a client handed in by the caller
// keeps its own.
constexpr double LEADERBOARD_TIMEOUT = 30.0;
constexpr double PROFILE_TIMEOUT = 10.0;
// Sent with a question about one wallet; the scan limit and limit_override change only the board
// queries.
constexpr std::int64_t DIRECT_LOOKUP_LIMIT = 100;

// A member's normalised wallet when it is truthy, else "".
std::string row_wallet(const Json& row, const char* key) {
  // Missing, null and empty members all come out as "", which callers read as no wallet.
  const Json* v = member(row, key);
  return v && value::truthy(*v) ? _wallet_norm(*v) : std::string();
}

// Where this is raised decides its effect: during a direct lookup it is caught and logged, while
// on a board it ends the whole lookup.
[[noreturn]] void wrong_row(const Json& row) {
  throw ai_confluence::WrongShapeError(std::string("Expected a leaderboard row object, got ") + row.type_name());
}

}  // namespace

// The result need not be an array: an answer that is no object passes through, and {"data": 5}
// gives 5. Checking the shape is left to whoever walks the rows.
Json CopyTradingStrategy::_leaderboard_rows(const Json& answer) {
  if (!answer.is_object()) return answer;
  const Json* data = member(answer, "data");
  return data ? *data : Json::array();
}

// Scans in order and returns the first match, so a malformed row raises only when it comes before
// the wallet's own.
std::optional<Json> CopyTradingStrategy::_pick_wallet_row(const Json& rows, std::string_view wallet) {
  if (!rows.is_array()) return std::nullopt;
  const std::string asked = _wallet_norm(wallet);
  for (const auto& row : rows) {
    if (!row.is_object()) wrong_row(row);
    std::string found = row_wallet(row, "proxyWallet");
    // user counts only when proxyWallet is missing or empty; a row naming another proxyWallet is
    // not matched through its user.
    if (found.empty()) found = row_wallet(row, "user");
    if (found == asked) return row;
  }
  // The question named one wallet, so a lone row is taken as its answer even under another
  // address: [{"proxyWallet": "0x1", "pnl": 4}] is returned for any wallet that is not blank.
  if (rows.size() == 1 && !asked.empty()) return rows.front();
  return std::nullopt;
}

// An empty optional means the query failed, while a board without rows is an empty array. Only a
// cancellation leaves as an exception.
Task<std::optional<Json>> CopyTradingStrategy::_fetch_leaderboard_candidates(std::int64_t limit, std::string category,
                                                                             std::string time_period,
                                                                             std::string order_by, HttpClient* client) {
  // The category is copied into the query because the log line below still needs it after the
  // query has been moved away.
  Query query{{"category", category},
              {"timePeriod", time_period},
              {"orderBy", order_by},
              {"limit", std::to_string(limit)}};
  std::exception_ptr error;
  try {
    auto fetching = fetch_json(client, settings.ziva_data_host + "/v1/leaderboard", std::move(query),
                               LEADERBOARD_TIMEOUT);
    const Json answer = co_await std::move(fetching);
    co_return _leaderboard_rows(answer);
  } catch (...) {
    error = std::current_exception();
    // Cancellation must travel on; turned into an empty result, it would let the lookup carry on
    // with its next request.
    if (platform::is_cancellation(error)) throw;
  }
  copy_log().error("Failed to fetch leaderboard for {}: {}", category, _error_text(error));
  co_return std::nullopt;
}

// Asks the leaderboard about one wallet. A failure and an answer without a usable row both give an
// empty optional, so the lookup simply tries its next question.
Task<std::optional<Json>> CopyTradingStrategy::_fetch_wallet_leaderboard_entry(std::string wallet,
                                                                               std::string category,
                                                                               std::string time_period,
                                                                               std::string order_by,
                                                                               HttpClient* client) {
  Query query{{"category", category},
              {"timePeriod", time_period},
              {"orderBy", order_by},
              {"limit", std::to_string(DIRECT_LOOKUP_LIMIT)},
              {"user", wallet}};
  std::exception_ptr error;
  try {
    auto fetching = fetch_json(client, settings.ziva_data_host + "/v1/leaderboard", std::move(query),
                               LEADERBOARD_TIMEOUT);
    const Json answer = co_await std::move(fetching);
    // Picking happens inside the try, so a row that is no object also ends as a debug line and no
    // entry.
    co_return _pick_wallet_row(_leaderboard_rows(answer), wallet);
  } catch (...) {
    error = std::current_exception();
    if (platform::is_cancellation(error)) throw;
  }
  copy_log().debug("Failed direct leaderboard lookup for {} ({}/{}): {}", safe_log_message(wallet), category,
                   time_period, _error_text(error));
  co_return std::nullopt;
}

// Wallets must arrive already normalised: board rows are normalised before they are compared with
// this set, the set itself is not. Entries are keyed by the caller's spelling, and a wallet found
// nowhere gets no key.
Task<Json> CopyTradingStrategy::_fetch_leaderboard_lookup(std::vector<std::string> wallets, Json config,
                                                          HttpClient* client,
                                                          std::optional<std::int64_t> limit_override,
                                                          std::string mode) {
  // The set, in the caller's order.
  std::vector<std::string> order;
  std::unordered_set<std::string> wanted;
  for (auto& wallet : wallets)
    if (wanted.insert(wallet).second) order.push_back(std::move(wallet));
  Json found = Json::object();
  // Returning before the settings are read means an empty set never raises over a missing
  // scan_limit.
  if (order.empty()) co_return found;

  const Json gate = _wallet_gate_config(config, mode);
  std::int64_t discovery_limit = 0;
  // An override of 0 counts as none: with a configured limit of 100, the boards are then asked for
  // 100 rows.
  if (limit_override && *limit_override != 0) {
    discovery_limit = *limit_override;
  } else {
    const Json* scan_limit = member(gate, "scan_limit");
    if (!scan_limit) throw ai_confluence::MissingKeyError("'scan_limit'");
    discovery_limit = scan_limit->get<std::int64_t>();
  }
  const std::string period = gate["leaderboard_time_period"].get<std::string>();
  const std::string category = gate["leaderboard_category"].get<std::string>();
  const std::vector<std::string> categories = category == "MIX" ? copy_internal::mix_categories() : std::vector{category};

  // Wallets with an entry (the map's own lookup would scan it).
  std::unordered_set<std::string> entered;
  // Both number conversions run before found is touched, so a value that does not convert raises
  // without leaving a half-filled entry. The period is stored only for direct answers.
  auto enter = [&](const std::string& wallet, const Json& row, const std::string& label,
                   const std::optional<std::string>& time_period) {
    Json entry = Json::object();
    entry["leaderboard_pnl"] = _member_number(row, "pnl");
    entry["leaderboard_volume"] = _member_number(row, "vol");
    entry["leaderboard_category"] = label;
    if (time_period) entry["leaderboard_time_period"] = *time_period;
    found[wallet] = std::move(entry);
    entered.insert(wallet);
  };
  // Takes the board's rows for wallets of the set without an entry.
  auto take_board = [&](const std::optional<Json>& board, const std::string& label) {
    if (!board) return;  // a failed query reads as a board without rows
    if (!board->is_array())
      throw ai_confluence::WrongShapeError(std::string("Expected a list of leaderboard rows, got ") +
                                           board->type_name());
    for (const auto& row : *board) {
      if (!row.is_object()) wrong_row(row);
      const std::string wallet = row_wallet(row, "proxyWallet");
      // Skipping entered wallets makes the first row win, within a board as well as across boards.
      // Numbers are converted only past this line, so a bad pnl in an unrelated row does no harm.
      if (wallet.empty() || !wanted.count(wallet) || entered.count(wallet)) continue;
      enter(wallet, row, label, std::nullopt);
    }
  };

  // Direct questions, each distinct (category, period) pair once per wallet.
  for (const auto& wallet : order) {
    // SPORTS with WEEK gives four questions: OVERALL/ALL, OVERALL/WEEK, SPORTS/ALL, SPORTS/WEEK.
    // MIX stops at the first two, and OVERALL with ALL collapses to a single one.
    std::vector<std::pair<std::string, std::string>> attempts{{"OVERALL", "ALL"}, {"OVERALL", period}};
    if (category != "MIX") {
      attempts.emplace_back(category, "ALL");
      attempts.emplace_back(category, period);
    }
    std::set<std::pair<std::string, std::string>> seen_attempts;
    for (const auto& [attempt_category, attempt_period] : attempts) {
      if (!seen_attempts.insert({attempt_category, attempt_period}).second) continue;
      auto asking = _fetch_wallet_leaderboard_entry(wallet, attempt_category, attempt_period, "PNL", client);
      const std::optional<Json> row = co_await std::move(asking);
      // Presence is tested, not content: an empty object {} is a row and yields an entry of zeros.
      if (!row) continue;
      // The row's own category wins over the one asked for, unless it is missing or blank.
      const Json* row_category = member(*row, "category");
      enter(wallet, *row,
            row_category && value::truthy(*row_category) ? value::to_text(*row_category) : attempt_category,
            attempt_period);
      break;
    }
  }

  // Every category's board, then the overall board for the wallets missing.
  for (const auto& board_category : categories) {
    // Each configured board is read even when all wallets already have entries.
    auto reading = _fetch_leaderboard_candidates(discovery_limit, board_category, period, "PNL", client);
    const std::optional<Json> board = co_await std::move(reading);
    take_board(board, board_category);
  }
  const bool overall_read = std::find(categories.begin(), categories.end(), "OVERALL") != categories.end();
  // Comparing sizes is enough because entered holds only wallets from order. The extra query is
  // skipped when OVERALL was already among the boards.
  if (entered.size() < order.size() && !overall_read) {
    auto reading = _fetch_leaderboard_candidates(discovery_limit, "OVERALL", period, "PNL", client);
    const std::optional<Json> board = co_await std::move(reading);
    take_board(board, "OVERALL");
  }
  co_return found;
}

// Gives "" when no name can be had; apart from a cancellation, no failure of the profile request
// reaches the caller or the log.
Task<std::string> CopyTradingStrategy::_fetch_wallet_name(WalletActivity activity) {
  if (!activity.name.empty()) co_return activity.name;
  std::string name;
  try {
    auto client = _open_client(PROFILE_TIMEOUT);
    net::HttpRequest request;
    request.url = settings.ziva_meta_host + "/public-profile";
    request.query = {{"address", activity.proxy_wallet}};
    auto sending = client->request(std::move(request));
    const net::HttpResponse response = co_await std::move(sending);
    // Exactly 200 is required, so a 201 with a usable body still gives no name.
    if (response.status == 200) {
      const Json profile = response.json();
      // username is preferred; an empty one falls through to name. A profile that is no object has
      // neither member.
      for (const char* key : {"username", "name"}) {
        const Json* v = member(profile, key);
        if (v && value::truthy(*v)) {
          name = value::to_text(*v);
          break;
        }
      }
    }
  } catch (...) {
    if (platform::is_cancellation(std::current_exception())) throw;
    name.clear();
  }
  co_return name;
}

}  // namespace quillmoor::app::strategies
