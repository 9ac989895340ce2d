/*
 * Turns the two trade requests into AlertService calls and the outcomes into HTTP answers. A
 * webhook request first becomes a CheckedAlert, on the loop or in a worker depending on its size,
 * and only an envelope that passed the checks reaches service.process. A manual close goes from
 * its record straight to service.close_position. Both answer a std::invalid_argument with 400, but
 * only the webhook replaces other failures with a fixed 500. A trade the pipeline declines is no
 * failure: it is a 200 whose result says so.
 */
#include "app/routes/execution.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/config.hpp"
#include "app/executor.hpp"
#include "app/service/service.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/record.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::routes::execution {

namespace net = platform::net;
namespace value = platform::value;
using namespace dependencies;

namespace {
platform::Logger& execution_log() { return platform::get_logger("app.routes.execution"); }
}  // namespace

ClosePositionRequest ClosePositionRequest::from_json(const Json& j) {
  value::RecordReader r(j, "ClosePositionRequest");
  ClosePositionRequest out;
  out.market_slug = r.required<std::string>("market_slug");
  // The struct's own initial values serve as the defaults, so they are set in one place:
  // {"market_slug": "x"} alone gives outcome "Yes", share_size 0 and source "manual-close".
  out.outcome = r.get<std::string>("outcome", out.outcome);
  out.share_size = r.get<double>("share_size", out.share_size);
  out.source = r.get<std::string>("source", out.source);
  r.finish();
  return out;
}

bool _has_effective_alert_secret(const Settings& settings) { return is_usable_alert_secret(settings.alert_secret); }

namespace {

// The webhook's checks in their order, answered as values: the body read as
// an AlertEnvelope (422), a usable secret (503), the header (401). `secret`
// is the configured secret when it is usable.
struct CheckedAlert {
  // Set only when every check passed; otherwise status and detail hold the refusal.
  std::optional<AlertEnvelope> envelope;
  int status = 0;
  Json detail;
};

// May run on a worker thread, so it works from its arguments alone and takes no AppState. An
// HttpException is turned into a value; any other exception still leaves the function.
CheckedAlert check_alert_request(const net::Request& request, const std::optional<std::string>& secret,
                                 const std::optional<std::string>& given) {
  CheckedAlert out;
  try {
    // Reading comes first, so a malformed body answers 422 even when no secret is configured or
    // sent.
    AlertEnvelope envelope = read_record<AlertEnvelope>(request);
    if (!secret) throw net::HttpException(503, "Alert receiver is not configured securely.");
    // The missing header is ruled out before it is dereferenced. Nothing is trimmed: with " spaced
    // " configured, "spaced" is refused.
    if (!given || !platform::crypto::constant_time_equal(*given, *secret))
      throw net::HttpException(401, "Invalid X-Alert-Secret header.");
    out.envelope = std::move(envelope);
  } catch (const net::HttpException& e) {
    out.status = e.status();
    out.detail = e.detail();
  }
  return out;
}

}  // namespace

platform::Task<net::Response> receive_quillmoor_alert(const AppState& state, net::Request& request) {
  const Settings& settings = get_settings(state);
  std::optional<std::string> secret;
  // An unusable secret is left out altogether, so a header repeating a placeholder gets 503 and
  // never a match.
  if (_has_effective_alert_secret(settings)) secret = settings.alert_secret;
  const std::optional<std::string> given = request.header("X-Alert-Secret");
  CheckedAlert checked;
  // The bound is inclusive: a body of 16384 bytes is read here, one of 16385 goes to the pool.
  if (request.body.size() <= ALERT_BODY_READ_ON_LOOP) {
    checked = check_alert_request(request, secret, given);
  } else {
    // A large body is read in the worker pool, and a refused one is dropped
    // there too: the loop only hands it over.
    net::Request body_only;
    body_only.body = std::move(request.body);
    // The job owns the body and its own copies of both secrets, so it refers to nothing in this
    // coroutine's frame.
    std::function<CheckedAlert()> job = [body = std::move(body_only), secret, given] {
      return check_alert_request(body, secret, given);
    };
    auto reading = run_blocking(std::move(job));
    checked = co_await std::move(reading);
  }
  if (!checked.envelope) throw net::HttpException(checked.status, std::move(checked.detail));
  AlertEnvelope envelope = std::move(*checked.envelope);
  AlertService& service = get_service(state);

  std::exception_ptr failure;
  try {
    auto processing = service.process(std::move(envelope));
    ExecutionResult result = co_await std::move(processing);
    co_return net::Response::json(result.to_json());
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the sorting below, whose catch-all would log a cancellation as an error and
  // answer 500.
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument& e) {
    throw net::HttpException(400, platform::error_text(e));
  } catch (...) {
    // The answer names nothing of the failure; the log keeps its cause.
    execution_log().error("Alert webhook failed: {}", _error_text(failure));
    throw net::HttpException(500, "Internal server error.");
  }
}

platform::Task<net::Response> close_position(const AppState& state, net::Request& request) {
  auto payload = read_record<ClosePositionRequest>(request);
  AlertService& service = get_service(state);
  // Carries the refusal's text out of the catch block; any other exception leaves the handler as
  // it was thrown.
  std::optional<std::string> refused;
  ExecutionResult result;
  try {
    auto closing = service.close_position(std::move(payload.market_slug), std::move(payload.outcome),
                                          payload.share_size, std::move(payload.source));
    result = co_await std::move(closing);
  } catch (const std::invalid_argument& e) {
    refused = platform::error_text(e);
  }
  if (refused) throw net::HttpException(400, *refused);
  Json body = Json::object();
  // True whenever the service returned a result, even a declined one; "accepted" inside the result
  // tells whether the sale went through.
  body["ok"] = true;
  body["result"] = result.to_json();
  co_return net::Response::json(body);
}

net::Router router(const AppState& state) {
  // The guard is set per StateRouter, so the webhook, which checks its own secret, needs one apart
  // from the close route.
  StateRouter webhook(state, /*guarded=*/false);
  webhook.post("/alerts/quillmoor",
               neither("a trade: an alert places or refuses an order, and the order road keeps what it does"),
               &receive_quillmoor_alert, ALERT_BODY_LIMIT);
  StateRouter guarded(state, /*guarded=*/true);
  guarded.post("/positions/close", neither("a trade: a sell order, which the order road keeps as it keeps every order"),
               &close_position);
  net::Router r = webhook.take();
  // Joins both sets of routes into the one router the caller receives; each route keeps the guard
  // it was built with.
  r.include(guarded.take());
  return r;
}

}  // namespace quillmoor::app::routes::execution
