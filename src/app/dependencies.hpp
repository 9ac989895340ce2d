#pragma once
// What the web API's routes share: the application state they reach (the
// services the assembly built), the management-key check that guards the
// dashboard's routers, the accessors that hand a handler one service, and the
// readers of request bodies and of the files the routes serve. Nothing here
// keeps state of its own.
//
// Order of the checks of one request: the management-key check (guarded
// routers only), then the request body against its record (422), then the
// accessors (a service missing from the application state fails as an
// unhandled error: the router's generic 500), then the handler.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/change.hpp"
#include "app/models.hpp"
#include "platform/net/router.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;

struct Settings;
class StateStore;
class AlertService;
class GlobalRiskController;

// What the web routes ask of the strategy runner. A change the runner refuses
// raises std::invalid_argument with the text the answer shows (before it has
// changed anything); any other failure is its own error. The status record is
// the runner's dashboard view.
class StrategyRunnerControl {
 public:
  virtual ~StrategyRunnerControl() = default;

  virtual Json status() = 0;
  // Checks the patch (any JSON value: one that is no object fails with an
  // error that is no value error), merges, stores and applies it; answers status().
  virtual Json update_runtime_config(const Json& patch) = 0;
  // Resets the whale side-flip statistics and the pending flips; answers status().
  virtual Json clear_whale_side_flip_stats() = 0;
  // Empties the discovered and promoted wallets and the manual wallets'
  // statistics, without a scan.
  virtual void clear_tracked_wallets() = 0;
  // Adds the wallet (trimmed, lower-cased) to the manual list once, without
  // refreshing the statistics; std::invalid_argument "Invalid wallet address:
  // <wallet as sent>" unless it is "0x" and 40 hexadecimal digits after
  // trimming and lower-casing, and std::invalid_argument naming the bound
  // when a new wallet would pass the manual list's bound.
  virtual void add_manual_wallet(const std::string& wallet) = 0;
  // Recomputes the manual wallets' statistics (network work).
  virtual platform::Task<void> refresh_manual_wallet_stats() = 0;
  // {"ok": true, "last_discovery_wallet_scan_at": <start, whole seconds>};
  // {"ok": false, "reason": ...} without a copy strategy that scans.
  virtual platform::Task<Json> trigger_wallet_discovery_scan() = 0;
  // {"ok": true, "last_scan_at": <whole seconds>}; none or "" scans every
  // candidate. The same refusal as above.
  virtual platform::Task<Json> trigger_whale_monitor_scan(std::optional<std::string> wallet) = 0;
  // Empties the whale monitor; answers the copy strategy's status (status()
  // without a copy strategy that does it).
  virtual platform::Task<Json> clear_whale_monitor() = 0;
  // Removes the wallet from the whale monitor and the promoted list; answers
  // as clear_whale_monitor.
  virtual platform::Task<Json> delete_whale_monitor_wallet(std::string wallet) = 0;
};

// What the model-vote routes ask of the model vote: the dashboard's status,
// the probe's configuration and one isolated review of an alert, which
// records nothing, reuses no earlier decision and places no order. Errors of
// parsing, validation and market resolution are raised before any model is
// asked.
class ModelVoteProbe {
 public:
  virtual ~ModelVoteProbe() = default;

  // The twenty keys of the vote's status; the model-routing key only as the
  // flag "api_key_configured".
  virtual platform::Task<Json> get_ai_confluence_status() = 0;
  // A deep copy of the runtime configuration with each given key set.
  virtual Json build_probe_config(const Json& overrides) = 0;
  // {"alert", "details", "ai_confluence", "probe": {"isolated": true,
  //  "uses_runtime_config_override": <override given>}}.
  virtual platform::Task<Json> run_ai_confluence_probe(AlertEnvelope envelope,
                                                       std::optional<Json> config_override) = 0;
};

// The application state: the running services the routes reach, set by the
// assembly before the first request is served. A member left empty makes
// every route that needs it answer the generic 500.
struct AppState {
  std::shared_ptr<AlertService> service;
  std::shared_ptr<StrategyRunnerControl> strategy_runner;
  std::shared_ptr<StateStore> state_store;
  std::shared_ptr<GlobalRiskController> risk_controller;
  Settings* settings = nullptr;
  // The model vote's routes (built over the alert service once the vote lands).
  std::shared_ptr<ModelVoteProbe> model_vote;
};

namespace dependencies {

using platform::net::Request;
using platform::net::Response;

// The management-key check: the request's X-API-Key header (its name in any
// case) against the setting management_api_key, read afresh. Throws
// HttpException 500 "MANAGEMENT_API_KEY must be set for dashboard access."
// while no key is set, 401 "Invalid X-API-Key header." when the header is
// missing or differs (compared whole, case included, in constant time over
// the UTF-8 bytes); answers the header's value. Logs nothing.
std::string verify_management_api_key(const AppState& state, const Request& request);

// The member of the application state, unchanged; a missing one throws
// std::runtime_error naming it (the router's generic 500).
AlertService& get_service(const AppState& state);
StrategyRunnerControl& get_strategy_runner(const AppState& state);
StateStore& get_state_store(const AppState& state);
GlobalRiskController& get_risk_controller(const AppState& state);
Settings& get_settings(const AppState& state);
ModelVoteProbe& get_model_vote(const AppState& state);

// A route handler given the application state.
using StateHandler = std::function<platform::Task<Response>(const AppState&, Request&)>;

// Builds the routes of one router over one copy of the application state.
// A guarded router runs the management-key check before every handler.
// Every route is declared a change, a read or neither (app/change.hpp) as it
// is added; a change's handler makes its change through change() below.
class StateRouter {
 public:
  StateRouter(const AppState& state, bool guarded);

  StateRouter& get(std::string_view pattern, Declared side, StateHandler handler);
  // `body_limit`: the route's own body limit (platform::net::Router::add).
  StateRouter& post(std::string_view pattern, Declared side, StateHandler handler,
                    std::optional<std::size_t> body_limit = std::nullopt);
  platform::net::Router take() { return std::move(router_); }

 private:
  platform::net::Handler wrap(StateHandler handler) const;

  std::shared_ptr<const AppState> state_;
  bool guarded_;
  platform::net::Router router_;
};

// Adds a route of a router that needs no application state, declared as
// StateRouter declares its routes.
void declare(platform::net::Router& router, std::string_view method, std::string_view pattern, Declared side,
             platform::net::Handler handler);

// A route's change on the change road (make_change with the application's
// settings): its result once it is on disk. A change that cannot be kept is
// answered 503 with the state's text, and nothing has changed.
platform::Task<Json> change(const AppState& state, std::function<platform::Task<Json>()> apply);

// ---- request bodies ----

// The deepest nesting a request body may have (a list or object is one
// level, the body's own the first). What a body carries is stored at most
// as a meta value of a store (the runtime configuration is a patch laid over
// the stored one), which the store puts StateStore::META_VALUE_LEVELS deeper:
// so a body within this depth is always read back at the next start, and the
// store never writes what it would refuse to read.
inline constexpr int BODY_MAX_DEPTH = 998;

// The body as JSON; none for an empty body. Malformed JSON, or a body nested
// deeper than BODY_MAX_DEPTH, throws HttpException 422.
std::optional<Json> _body_json(const Request& request);
// HttpException 422 with the record's failures ("loc" under "body").
[[noreturn]] void _refuse_body(const platform::value::ValidationError& error);
// HttpException 422: the body is required.
[[noreturn]] void _refuse_missing_body();

// The body read as record R; every refusal is a 422 naming each failed field.
// A missing body, or the body null, is refused as missing.
template <class R>
R read_record(const Request& request) {
  std::optional<Json> body = _body_json(request);
  if (!body || body->is_null()) _refuse_missing_body();
  try {
    return R::from_json(*body);
  } catch (const platform::value::ValidationError& e) {
    _refuse_body(e);
  }
}

// The same for an optional body: none when it is missing or null.
template <class R>
std::optional<R> read_optional_record(const Request& request) {
  std::optional<Json> body = _body_json(request);
  if (!body || body->is_null()) return std::nullopt;
  try {
    return R::from_json(*body);
  } catch (const platform::value::ValidationError& e) {
    _refuse_body(e);
  }
}

// The body as a JSON object whatever its content type, for the routes that
// take it raw. Refused as every route that takes a body refuses it (422): a
// missing or null body as required, malformed JSON or a body nested deeper
// than BODY_MAX_DEPTH as a decode error, any value but an object as no
// object, with the detail a record's body gets.
Json read_json_body(const Request& request);

// The message text of a failure: what() of a std::exception, else "".
std::string _error_text(const std::exception_ptr& error);

// ---- files ----

// A text file read whole as strict UTF-8 (a byte-order mark stays as
// U+FEFF), its CR LF and lone CR line ends made LF. Throws std::runtime_error
// when the file cannot be read or is not UTF-8.
std::string read_text_file(const std::filesystem::path& file);

}  // namespace dependencies
}  // namespace quillmoor::app
