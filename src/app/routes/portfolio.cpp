/*
 * Serves four read-only GET routes whose JSON is built from the services held in AppState. The
 * router binds each path to a handler, which takes its services from the state, awaits any slow
 * reading and wraps the result in a response. Trading history branches on the service's dry-run
 * flag: the paper branch joins closed records with the positions still open, the live branch asks
 * the executor for the funder's closed positions and turns failures other than cancellation into
 * an empty list. One function builds the status object for both /status and the snapshot, so the
 * two keep the same shape.
 */
#include "app/routes/portfolio.hpp"

#include <exception>
#include <utility>

#include "app/config.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/risk/controller.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app::routes::portfolio {

namespace net = platform::net;
namespace value = platform::value;
using namespace dependencies;

namespace {

// The tests capture log lines by this exact name, so rename it in both places.
platform::Logger& log() { return platform::get_logger("app.routes.portfolio"); }

// Used twice: as the limit sent with the request and as the cap on what comes back, so an answer
// of 30 entries still yields 25.
constexpr std::int64_t LIVE_HISTORY_LIMIT = 25;

// Returns a reference into the given object, or to a shared static null when the object is no
// object or lacks the key. The object must outlive the result, so don't pass a temporary and keep
// the reference.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

platform::Task<Json> paper_history(AlertService& service) {
  // Held as a local because the references and the open pointer below reach into these locals and
  // are used again after the co_await in the loop.
  const Json account = service._get_paper_account();
  const Json& stored_positions = member_or_null(account, "positions");
  const Json positions = stored_positions.is_object() ? stored_positions : Json::object();
  const Json& stored_closed = member_or_null(account, "closed");
  const Json closed = stored_closed.is_array() ? stored_closed : Json::array();

  Json items = Json::array();
  for (const Json& entry : closed) {
    if (!entry.is_object()) continue;
    const Json& slug = member_or_null(entry, "market_slug");
    // A closed record matches an open position by slug, colon and outcome, compared exactly:
    // "held" with "YES" finds "held:YES", with "yes" it finds nothing.
    const std::string key = value::to_text(slug) + ":" + value::to_text(member_or_null(entry, "outcome"));
    const Json* open = positions.contains(key) ? &positions[key] : nullptr;

    // With a match, only the open position's title and icon are consulted; if its title is empty
    // the slug is used, not the closed record's title.
    Json title = open ? member_or_null(*open, "title") : member_or_null(entry, "title");
    if (!value::truthy(title)) title = slug;
    Json icon = open ? member_or_null(*open, "icon") : member_or_null(entry, "icon");
    // A look-up is awaited per record, one after another, and only when there is a slug to ask
    // for. Finding nothing gives a null icon.
    if (!value::truthy(icon) && value::truthy(slug)) {
      auto looking = service.get_market_icon_url(value::to_text(slug));
      std::optional<std::string> found = co_await std::move(looking);
      icon = found ? Json(*found) : Json(nullptr);
    }

    Json item = Json::object();
    item["title"] = title;
    item["slug"] = slug;
    item["event_slug"] = slug;
    item["outcome"] = member_or_null(entry, "outcome");
    item["timestamp"] = member_or_null(entry, "timestamp");
    item["realizedPnl"] = member_or_null(entry, "realized_pnl");
    item["size"] = member_or_null(entry, "share_size");
    // The average price is read from the open position alone, so a record without a match shows
    // null.
    item["avgPrice"] = open ? member_or_null(*open, "avg_price") : Json(nullptr);
    item["icon"] = icon;
    items.push_back(std::move(item));
  }
  co_return items;
}

platform::Task<Json> live_history(AlertService& service, const Settings& settings) {
  const std::string funder = settings.ziva_funder.value_or("");
  if (funder.empty()) co_return Json::array();
  std::exception_ptr failure;
  try {
    auto reading = service.executor->get_user_closed_positions(funder, LIVE_HISTORY_LIMIT, "TIMESTAMP", "DESC");
    std::vector<Json> closed = co_await std::move(reading);
    Json items = Json::array();
    for (std::size_t i = 0; i < closed.size() && i < static_cast<std::size_t>(LIVE_HISTORY_LIMIT); ++i)
      items.push_back(std::move(closed[i]));
    co_return items;
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation must go on to the caller; swallowed here, a cancelled task would carry on with an
  // empty list.
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  // A time-out or connection failure that the gateway backs off from: no
  // history now, and no error line.
  bool backing_off = false;
  // Rethrowing lets the catch clauses sort the stored exception by type. The empty catch-all stops
  // other types from escaping and leaves the flag false, so they are logged.
  try {
    std::rethrow_exception(failure);
  } catch (const WalletDataUnavailable&) {
    backing_off = true;
  } catch (...) {
  }
  if (!backing_off) log().error("Failed to fetch live trading history: {}", _error_text(failure));
  co_return Json::array();
}

}  // namespace

Json _status_object(const AppState& state) {
  AlertService& service = get_service(state);
  StrategyRunnerControl& runner = get_strategy_runner(state);
  GlobalRiskController& risk = get_risk_controller(state);
  const Settings& settings = get_settings(state);
  Json out = Json::object();
  out["app"] = "quillmoor-bot";
  out["dry_run"] = service.is_dry_run();
  // A token set to empty text counts as disabled, the same as no token.
  out["telegram_enabled"] = settings.telegram_bot_token.has_value() && !settings.telegram_bot_token->empty();
  out["service"] = service.status();
  out["strategy"] = runner.status();
  out["risk"] = risk.get_status();
  // Whether the state is being kept: the files whose last write failed.
  out["state_save"] = StateStore::save_status();
  return out;
}

platform::Task<net::Response> status(const AppState& state, net::Request&) {
  co_return net::Response::json(_status_object(state));
}

platform::Task<net::Response> portfolio_status(const AppState& state, net::Request&) {
  auto computing = get_service(state).portfolio_status();
  Json snapshot = co_await std::move(computing);
  co_return net::Response::json(snapshot);
}

platform::Task<net::Response> dashboard_snapshot(const AppState& state, net::Request&) {
  AlertService& service = get_service(state);
  // The results are dropped on purpose: a state without the runner fails here, before the
  // portfolio is computed.
  get_strategy_runner(state);
  get_risk_controller(state);
  auto computing = service.portfolio_status();
  Json portfolio = co_await std::move(computing);
  Json out = Json::object();
  // Built after the await, so the status describes the moment of answering, not the moment the
  // request came in.
  out["status"] = _status_object(state);
  out["runtime_config"] = service.get_runtime_config();
  out["portfolio"] = std::move(portfolio);
  co_return net::Response::json(out);
}

platform::Task<Json> _trading_history(const AppState& state) {
  AlertService& service = get_service(state);
  // The mode is read on each call, so a switch between paper and live takes effect with the next
  // request.
  if (service.is_dry_run()) {
    auto listing = paper_history(service);
    co_return co_await std::move(listing);
  }
  auto listing = live_history(service, get_settings(state));
  co_return co_await std::move(listing);
}

platform::Task<net::Response> get_trading_history(const AppState& state, net::Request&) {
  auto listing = _trading_history(state);
  Json items = co_await std::move(listing);
  co_return net::Response::json(items);
}

net::Router router(const AppState& state) {
  StateRouter r(state, /*guarded=*/true);
  r.get("/status", A_READ, &status);
  r.get("/portfolio-status", A_READ, &portfolio_status);
  r.get("/dashboard-snapshot", A_READ, &dashboard_snapshot);
  r.get("/trading-history", A_READ, &get_trading_history);
  return r.take();
}

}  // namespace quillmoor::app::routes::portfolio
