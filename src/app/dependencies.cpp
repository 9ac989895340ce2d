/*
 * Turns route handlers that need the application state into plain router handlers, and gives those
 * handlers their services, decoded bodies and refusals. StateRouter copies the state once and
 * shares that copy among its routes; the settings stay a pointer, so a changed setting is seen by
 * the next request. When a route runs, answer makes the key check if the router is guarded, then
 * starts the handler, which calls the accessors and body readers itself. Refusals travel as
 * HttpException, while a missing service is a std::runtime_error.
 */
#include "app/dependencies.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "platform/crypto/random.hpp"
#include "platform/value/record.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::dependencies {

namespace net = platform::net;

// The header only forward-declares StateStore, so the check sits here. Raising either term on the
// left past the load limit stops the build.
static_assert(BODY_MAX_DEPTH + StateStore::META_VALUE_LEVELS <= StateStore::LOAD_MAX_DEPTH,
              "a body the server takes must be read back from the store that keeps it");

namespace {

// The reference shares no ownership: it is valid only while some shared_ptr, such as the state's
// own, holds the object.
template <class T>
T& member(const std::shared_ptr<T>& value, const char* name) {
  if (!value) throw std::runtime_error(std::string("The application state has no ") + name + ".");
  return *value;
}

}  // namespace

std::string verify_management_api_key(const AppState& state, const Request& request) {
  const Settings& settings = get_settings(state);
  const std::optional<std::string>& key = settings.management_api_key;
  // An empty key counts as unset. Without that, a request with an empty header would match it.
  if (!key || key->empty()) throw net::HttpException(500, "MANAGEMENT_API_KEY must be set for dashboard access.");
  std::optional<std::string> given = request.header("X-API-Key");
  if (!given || !platform::crypto::constant_time_equal(*given, *key))
    throw net::HttpException(401, "Invalid X-API-Key header.");
  return *given;
}

AlertService& get_service(const AppState& state) { return member(state.service, "service"); }
StrategyRunnerControl& get_strategy_runner(const AppState& state) {
  return member(state.strategy_runner, "strategy_runner");
}
StateStore& get_state_store(const AppState& state) { return member(state.state_store, "state_store"); }
GlobalRiskController& get_risk_controller(const AppState& state) {
  return member(state.risk_controller, "risk_controller");
}
// The state holds a plain pointer here, so whoever sets it must keep the Settings alive while
// requests run.
Settings& get_settings(const AppState& state) {
  if (!state.settings) throw std::runtime_error("The application state has no settings.");
  return *state.settings;
}
ModelVoteProbe& get_model_vote(const AppState& state) { return member(state.model_vote, "model vote"); }

// ---- routers over the application state ----

StateRouter::StateRouter(const AppState& state, bool guarded)
    : state_(std::make_shared<const AppState>(state)), guarded_(guarded) {}

namespace {

// One request of a route: the key check of a guarded router, then the handler.
// The frame holds its own references, whatever becomes of the router.
platform::Task<Response> answer(std::shared_ptr<const AppState> state, bool guarded,
                                std::shared_ptr<const StateHandler> handler, Request& request) {
  if (guarded) verify_management_api_key(*state, request);
  // A coroutine lambda still uses its captures after it suspends, and they live in the shared
  // std::function, so the frame's pointer must last until the await ends. The request is only
  // referenced and must outlive the task too.
  auto answering = (*handler)(*state, request);
  co_return co_await std::move(answering);
}

}  // namespace

net::Handler StateRouter::wrap(StateHandler handler) const {
  auto shared = std::make_shared<const StateHandler>(std::move(handler));
  // This lambda is no coroutine itself: it copies both pointers into the frame of answer, so the
  // running task does not depend on the closure.
  return [state = state_, guarded = guarded_, shared](Request& request) {
    return answer(state, guarded, shared, request);
  };
}

StateRouter& StateRouter::get(std::string_view pattern, Declared side, StateHandler handler) {
  router_.add("GET", pattern, wrap(std::move(handler)), std::nullopt, side.note());
  return *this;
}

StateRouter& StateRouter::post(std::string_view pattern, Declared side, StateHandler handler,
                               std::optional<std::size_t> body_limit) {
  router_.add("POST", pattern, wrap(std::move(handler)), body_limit, side.note());
  return *this;
}

void declare(net::Router& router, std::string_view method, std::string_view pattern, Declared side,
             net::Handler handler) {
  router.add(method, pattern, std::move(handler), std::nullopt, side.note());
}

platform::Task<Json> change(const AppState& state, std::function<platform::Task<Json>()> apply) {
  std::optional<std::string> refused;
  try {
    auto changing = make_change(get_settings(state), std::move(apply));
    co_return co_await std::move(changing);
  } catch (const ChangeNotSaved& e) {
    refused = platform::error_text(e);
  }
  // Reached only through the catch, since the try block returns, so refused is set. Other
  // exceptions pass through unchanged.
  throw net::HttpException(503, *refused);
}

// ---- request bodies ----

std::optional<Json> _body_json(const Request& request) {
  // No bytes at all gives none, while the text null gives a JSON null; callers test for both.
  if (request.body.empty()) return std::nullopt;
  return request.json(BODY_MAX_DEPTH);
}

void _refuse_body(const platform::value::ValidationError& error) {
  Json detail = error.detail();
  // The path ["name"] of a failed field becomes ["body", "name"].
  for (auto& item : detail) item["loc"].insert(item["loc"].begin(), "body");
  throw net::HttpException(422, std::move(detail));
}

void _refuse_missing_body() {
  Json item = Json::object();
  item["loc"] = Json::array({"body"});
  item["msg"] = "field required";
  throw net::HttpException(422, Json::array({item}));
}

Json read_json_body(const Request& request) {
  std::optional<Json> body = _body_json(request);
  if (!body || body->is_null()) _refuse_missing_body();
  if (!body->is_object()) {
    // Refused as a record's body is: the same reader, the same answer.
    try {
      platform::value::RecordReader(*body, "body").finish();
    } catch (const platform::value::ValidationError& e) {
      _refuse_body(e);
    }
  }
  return std::move(*body);
}

// The pointer must hold an exception: rethrowing a null one is undefined behaviour.
std::string _error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return platform::error_text(e);
  } catch (...) {
    return "";
  }
}

// ---- files ----

std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::ostringstream bytes;
  // An empty file sets the fail bit on bytes, not on in, so it reads as an empty text.
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  const std::string raw = bytes.str();
  if (!platform::value::is_valid_utf8(raw)) throw std::runtime_error(file.string() + " is not valid UTF-8");
  std::string text;
  text.reserve(raw.size());
  // Each CR becomes one LF and swallows a directly following LF: CR CR LF gives two line ends, not
  // three. Both are single ASCII bytes, so working by bytes cannot split a UTF-8 character.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text.push_back(raw[i]);
      continue;
    }
    text.push_back('\n');
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return text;
}

}  // namespace quillmoor::app::dependencies
