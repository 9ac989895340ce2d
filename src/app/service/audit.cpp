// AlertService: start-up audit of the managed positions' sources.
#include <exception>
#include <optional>
#include <string>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// A stored figure as a number: `fallback` when it is not present (null,
// false, 0, "", [], {}); std::invalid_argument when it is no number.
double audited_figure(const Json& v) { return value::truthy(v) ? si::number_or(v, 0.0) : 0.0; }

// The open position a stored record stands for, for the source recovery.
Position position_from_record(const Json& record) {
  auto r = [&](const char* key) -> const Json& { return si::member_or_null(record, key); };
  auto text = [](const Json& v) { return si::text_or_empty(v, false); };
  auto optional_text = [&](const Json& v) -> std::optional<std::string> {
    std::string t = text(v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  const double price = audited_figure(si::first_present({r("price"), r("entry_price")}));
  return Position(text(si::first_present({r("wallet"), r("proxy_wallet")})), audited_figure(r("share_size")), price,
                  audited_figure(r("usd_size")), audited_figure(r("current_value")), audited_figure(r("cash_pnl")),
                  audited_figure(r("percent_pnl")), price,
                  text(si::first_present({r("title"), r("question"), r("market_slug")})), text(r("market_slug")),
                  text(r("event_id")), text(si::first_present({r("event_slug"), r("market_slug")})),
                  text(si::first_present({r("outcome"), r("outcome_name")})), optional_text(r("token_id")),
                  optional_text(r("condition_id")));
}

}  // namespace

void AlertService::_audit_managed_position_sources_on_startup() {
  Json managed = state->get_all_managed_positions();
  if (!managed.is_object() || managed.empty()) return;
  // Nothing is stored before the end: the recovery reads its sources once.
  const RecoveryPass recovery_pass(*this);
  bool dirty = false;
  for (auto& [key, record] : managed.items()) {
    if (!record.is_object() || si::is_bot_source(si::member_or_null(record, "source"))) continue;
    // A record that cannot be read is left as it is; the others are still
    // audited and the service is built.
    try {
      const std::string source = _recover_bot_opened_source(position_from_record(record), key);
      if (source != "wallet-copy" && source != "whale-trading") continue;
      record["source"] = source;
      record["source_origin"] = source;
      record["bot_opened"] = true;
      record["bot_opened_source"] = source;
      dirty = true;
    } catch (const std::exception& e) {
      si::log().warning("Start-up audit skipped managed position {}: {}", key, platform::error_text(e));
    }
  }
  if (!dirty) return;
  try {
    state->set_all_managed_positions(managed);
  } catch (const std::exception& e) {
    // The section stays changed and marked: the next save writes it.
    si::log().warning("Start-up audit could not save repaired managed positions: {}", platform::error_text(e));
  }
}

}  // namespace quillmoor::app
