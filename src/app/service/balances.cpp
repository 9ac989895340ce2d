// AlertService: balances, open positions and bot position counts.
#include <exception>
#include <initializer_list>
#include <string>

#include "app/config.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

constexpr const char* COPY = "wallet-copy";
constexpr const char* WHALE = "whale-trading";

// The first member of `keys` that is not false-like, as text ("" for none).
std::string first_text(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Json& v = si::member_or_null(record, key); value::truthy(v)) return value::to_text(v);
  return {};
}

// The strategy that opened a managed position: its source when that names
// one exactly, else inferred from a whale signal id or whale-monitor
// tracking (whale) or a followed wallet with a signal id (copy); otherwise
// the record's own source, which is not counted.
std::string bot_class(const Json& record) {
  const std::string source = first_text(record, {"source", "source_origin"});
  if (source == COPY || source == WHALE) return source;
  const std::string wallet(value::strip(first_text(record, {"wallet", "source_wallet", "wallet_addr"})));
  const std::string source_id = value::to_lower(value::strip(first_text(record, {"source_id"})));
  const std::string tracking = value::to_lower(value::strip(first_text(record, {"tracking_source"})));
  if (source_id.rfind("whale:", 0) == 0 || tracking == "whale_monitor") return WHALE;
  if (!wallet.empty() && value::truthy(si::member_or_null(record, "source_id"))) return COPY;
  return source;
}

// The open positions of each strategy, counted from their managed records.
struct BotCounts {
  long long copy = 0, whale = 0;

  // Counts a record by the strategy that opened it; a record that is no map
  // counts for none.
  void add(const Json& record) {
    if (!record.is_object()) return;
    const std::string owner = bot_class(record);
    if (owner == COPY) ++copy;
    if (owner == WHALE) ++whale;
  }
  Json json() const {
    Json out = Json::object();
    out[COPY] = copy;
    out[WHALE] = whale;
    return out;
  }
};

}  // namespace

platform::Task<double> AlertService::get_available_balance_usdc() {
  auto reading = executor->get_available_balance_usdc();
  const double balance = co_await std::move(reading);
  co_return value::round_half_even(balance, 6);
}

platform::Task<std::optional<double>> AlertService::_get_available_balance_if_configured() {
  if (is_dry_run()) co_return _get_paper_balance();
  if (!si::is_set(settings.ziva_private_key) || !si::is_set(settings.ziva_funder)) co_return std::nullopt;
  auto reading = get_available_balance_usdc();
  co_return co_await std::move(reading);
}

platform::Task<std::optional<double>> AlertService::get_available_trading_balance() {
  auto reading = _get_available_balance_if_configured();
  co_return co_await std::move(reading);
}

platform::Task<std::vector<Position>> AlertService::get_open_positions(bool include_paper) {
  if (include_paper) {
    auto refreshing = _refresh_paper_positions_prices();
    co_await std::move(refreshing);
    co_return _paper_positions_as_positions();
  }
  auto reading = executor->get_positions();
  co_return co_await std::move(reading);
}

platform::Task<Json> AlertService::get_open_bot_position_counts() {
  const Json managed = state->get_all_managed_positions();
  if (!managed.is_object() || managed.empty()) co_return BotCounts{}.json();

  std::string failure;
  try {
    auto reading = get_open_positions(is_dry_run());
    const std::vector<Position> positions = co_await std::move(reading);
    // Looked up in the records as they are once the positions are in.
    const Json records = state->get_all_managed_positions();
    BotCounts counts;
    for (const Position& position : positions)
      if (position.size >= 0.01 && position.current_value >= 0.01)
        counts.add(si::member_or_null(records, _resolve_position_key(position.slug, position.outcome)));
    co_return counts.json();
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    failure = platform::error_text(e);
  }

  // The open positions are unknown: every managed record counts.
  last_warning = Json{{"type", "positions_error"}, {"message", failure}};
  const Json records = state->get_all_managed_positions();
  BotCounts counts;
  for (const auto& [key, record] : records.items()) counts.add(record);
  co_return counts.json();
}

}  // namespace quillmoor::app
