// AlertService: the model vote's status for the dashboard and the key check.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_model_health.hpp"
#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/openrouter_models/openrouter_models.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/json.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace net = platform::net;
namespace aic = ai_confluence;

namespace {

// Store key of the latest check: the answer's four fields and the fingerprint of the key it was
// made with. The check reads it before asking the service and replaces it after each request,
// whether that succeeded or failed.
constexpr const char* CONNECTION_STATUS = "ai_openrouter_connection_status";
// Starts with a slash, so the base address is stripped of its trailing ones before the two are
// joined.
constexpr const char* CREDITS_PATH = "/api/v1/credits";
constexpr std::size_t RECENT_DECISIONS = 50;

// Every connection answer is built here, so the dashboard gets the same four fields in each state.
// The time is a Json so that the answer for a missing key can carry null.
Json connection_answer(std::string state, bool verified, std::string message, Json checked_at) {
  Json answer = Json::object();
  answer["state"] = std::move(state);
  answer["verified"] = verified;
  answer["message"] = std::move(message);
  answer["checked_at"] = std::move(checked_at);
  return answer;
}

// Which key a stored check belongs to: 16 hex digits of its SHA-256.
std::string key_fingerprint(const std::string& key) {
  // The first 16 of 64 digits stand for 8 of the 32 bytes. They serve only to tell whether the key
  // has changed, and the key itself stays out of the stored check.
  return platform::crypto::hex_encode(platform::crypto::sha256(std::string_view(key))).substr(0, 16);
}

// A stored check's time as whole seconds; 0 for an unset, unreadable or
// non-finite value.
std::int64_t checked_at_of(const Json& stored) {
  const Json& v = si::member_or_null(stored, "checked_at");
  if (!value::truthy(v)) return 0;
  const std::optional<double> n = si::number_or_none(v);
  // Must come before the cast below, because converting a double that does not fit the integer
  // type is undefined. The limit lies just under 2^53, up to which a double holds each whole
  // number exactly.
  if (!n || !std::isfinite(*n) || std::fabs(*n) > 9.0e15) return 0;
  // Cuts toward zero: 1750000000.9 gives 1750000000. A result of 0 or less makes the caller ask
  // the service again.
  return static_cast<std::int64_t>(std::trunc(*n));
}

// The credits value in its text form: a text unchanged, a number in its
// JSON digits, anything else as a literal.
std::string credits_text(const Json& credits) {
  if (credits.is_string()) return credits.get<std::string>();
  if (credits.is_number()) return value::dump_json(credits, value::DumpOptions::compact(true));
  return value::to_text(credits);
}

// The answer of a credits request that answered.
Json answered(int status, const std::string& body_text, std::int64_t now) {
  // The status is judged before the body is read, since an error page need not be JSON.
  if (status == 401 || status == 403)
    return connection_answer("invalid", false, "OpenRouter rejected this API key.", now);
  if (status != 200)
    return connection_answer("error", false, "OpenRouter status check failed (" + std::to_string(status) + ").", now);
  // Stays an empty object when the text does not parse. A 200 with an HTML page therefore still
  // counts as verified, only without credits.
  Json body = Json::object();
  try {
    body = value::parse_json(body_text);
  } catch (const value::JsonParseError&) {
  }
  // Reached by JSON of another kind, such as [1]. The exception leaves this function and is turned
  // into an "error" answer by _ai_openrouter_status_of_answer.
  if (!body.is_object()) throw aic::WrongShapeError("credits answer is no object");
  const Json& credits = si::member_or_null(body, "total_credits");
  // A credits value is shown, never a number that is not finite in it.
  if (value::find_non_finite(credits)) throw std::invalid_argument("total_credits is not a finite number");
  std::string message = "OpenRouter key verified.";
  if (!credits.is_null()) message = "OpenRouter key verified. Credits: " + credits_text(credits);
  return connection_answer("verified", true, std::move(message), now);
}

// The answer of a credits request that failed.
Json failed(const std::exception_ptr& error, std::int64_t now) {
  // Throws the stored error again just to sort it by type. Handlers are tried in the order
  // written, so a timeout gets its own message. Whatever neither handler takes falls through to
  // the general answer below, which names the class of the error but not its text.
  try {
    std::rethrow_exception(error);
  } catch (const net::TimeoutError&) {
    return connection_answer("network_error", false, "OpenRouter status check timed out.", now);
  } catch (const net::TransportError&) {
    return connection_answer("network_error", false,
                             "OpenRouter status check failed: " + net::error_kind(error) + ".", now);
  } catch (...) {
  }
  return connection_answer("error", false,
                           "OpenRouter status check failed: " + aic::error_class_name(error) + ".", now);
}

// The limit counts positions in the configured list, blank ones included. For "m/a", " ", "m/b"
// and a limit of 2, only "m/a" comes out. Slots keep the original position, so "m/b" would be slot
// 2, although it is the second name returned.
std::vector<std::string> trimmed_models(const Json& models, std::size_t limit,
                                        std::vector<AlertService::AIModelSlot>* slots) {
  std::vector<std::string> out;
  if (!models.is_array()) return out;
  for (std::size_t i = 0; i < models.size() && i < limit; ++i) {
    std::string model = si::text_or_empty(models[i], true);
    if (model.empty()) continue;
    // The slot takes its copy before the next line moves the text away. The other way round it
    // would get a moved-from string.
    if (slots) slots->emplace_back(static_cast<std::int64_t>(i), model);
    out.push_back(std::move(model));
  }
  return out;
}

// Returns a reference, possibly to the fallback, which the callers pass as a temporary. The result
// must be copied within the same statement, as they do. A key that is present with null gives
// null, not the fallback.
const Json& stored_or(const Json& config, const char* key, const Json& fallback) {
  return config.is_object() && config.contains(key) ? config[key] : fallback;
}

}  // namespace

// Also catches what answered() throws about the body, so a strange answer becomes a status and not
// an exception.
Json AlertService::_ai_openrouter_status_of_answer(int status, const std::string& body, std::int64_t now) {
  try {
    return answered(status, body, now);
  } catch (...) {
    return failed(std::current_exception(), now);
  }
}

std::string AlertService::_ai_openrouter_api_key() {
  auto key_now = [this] {
    return settings.ai_openrouter_api_key ? std::string(value::strip(*settings.ai_openrouter_api_key))
                                          : std::string();
  };
  // The settings come first, and the stored credentials are loaded only when that key is empty or
  // blank. Loading works on the settings, so they are read a second time. The result can still be
  // empty, which the callers must expect.
  if (std::string key = key_now(); !key.empty()) return key;
  load_ai_openrouter_credentials(*state, settings);
  return key_now();
}

platform::Task<Json> AlertService::_get_ai_openrouter_connection_status() {
  const std::string key = _ai_openrouter_api_key();
  // Leaves before the store is touched: nothing is asked and no "missing" answer is kept.
  if (key.empty()) co_return connection_answer("missing", false, "No OpenRouter API key saved.", Json());

  const std::string fingerprint = key_fingerprint(key);
  const Json stored = state->get_meta(CONNECTION_STATUS);
  // Taken once, before the request, so checked_at tells when the check began, however long the
  // answer took.
  const std::int64_t now = aic::now_ts();
  if (stored.is_object() && si::member_text(stored, "key_fingerprint") == fingerprint) {
    const std::int64_t checked_at = checked_at_of(stored);
    // A time of 0 means no usable time. A stored time ahead of the clock gives a negative age and
    // is reused.
    if (checked_at > 0 && now - checked_at < AI_OPENROUTER_STATUS_CACHE_SECONDS) {
      // The answer is built anew from its fields, so the fingerprint does not reach the caller.
      std::string state_text = si::member_text(stored, "state");
      if (state_text.empty()) state_text = "unknown";
      co_return connection_answer(std::move(state_text), value::truthy(si::member_or_null(stored, "verified")),
                                  si::member_text(stored, "message"), checked_at);
    }
  }

  std::string base = settings.openrouter_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Json answer;
  std::exception_ptr error;
  try {
    net::HttpClientOptions options;
    options.connect_timeout = _ai_openrouter_status_timeout_seconds;
    options.thread_name = "openrouter_http";
    net::HttpClient client(options);
    net::HttpRequest request;
    request.method = "GET";
    request.url = base + CREDITS_PATH;
    request.headers.set("Authorization", "Bearer " + key);
    request.headers.set("Content-Type", "application/json");
    request.with_timeout(_ai_openrouter_status_timeout_seconds);
    auto fetching = client.request(std::move(request));
    const net::HttpResponse response = co_await std::move(fetching);
    answer = _ai_openrouter_status_of_answer(response.status, response.body, now);
  } catch (...) {
    error = std::current_exception();
    // A cancelled check has to end here. Otherwise the cancellation would be stored as a failure
    // of the service and shown until the stored check expires.
    if (platform::is_cancellation(error)) throw;
  }
  if (error) answer = failed(error, now);

  // Only the stored copy gets the fingerprint. Failures are kept too, so a service that is down is
  // not asked again at each refresh of the dashboard.
  Json kept = answer;
  kept["key_fingerprint"] = fingerprint;
  state->set_meta(CONNECTION_STATUS, std::move(kept));
  co_return answer;
}

platform::Task<Json> AlertService::get_ai_confluence_status() {
  // One copy serves the whole method, also after the waits below, so the models, the hash and the
  // limits all belong to the same settings. "configured" refers into it.
  const Json config = get_runtime_config();
  const Json& configured = si::member_or_null(config, "ai_confluence_models");
  const std::vector<std::string> models = trimmed_models(configured, configured.is_array() ? configured.size() : 0, nullptr);

  Json recent = Json::array();
  state->view_meta("ai_confluence_decisions", [&](const Json& history) {
    if (!history.is_array()) return;
    // The limit counts stored positions before other kinds of value are dropped: two non-objects
    // among the first 50 leave 48 entries.
    for (std::size_t i = 0; i < history.size() && i < RECENT_DECISIONS; ++i)
      if (history[i].is_object()) recent.push_back(history[i]);
  });

  // A stored key that cannot be read (the credentials.key lost or another one) is no key.
  const bool api_key_configured = get_ai_openrouter_credentials_status(settings, *state)["has_key"] == true;
  auto checking = _get_ai_openrouter_connection_status();
  Json api_connection = co_await std::move(checking);
  const bool configured_now = api_key_configured && !models.empty();

  const std::string config_hash = _ai_confluence_config_hash(config);
  const Json stored_result = state->get_meta("ai_confluence_last_result");
  const Json stored_error = state->get_meta("ai_confluence_last_error");
  Json last_result = stored_result;
  bool stale = false;
  if (stored_result.is_object()) {
    const std::string hash = si::member_text(stored_result, "config_hash", true);
    // A result without a hash cannot be tied to the present settings and counts as stale. With no
    // stored result at all, the flag stays false.
    stale = hash.empty() || hash != config_hash;
    if (stale) last_result = Json();
  }

  auto looking_up = openrouter_models::get_model_capabilities(state, models, _ai_catalog_timeout_seconds);
  auto [capabilities, capabilities_meta] = co_await std::move(looking_up);

  std::vector<AIModelSlot> slots;
  // Only the slots are wanted here. They come from the first five positions, while "models" above
  // lists every configured name that is not blank.
  trimmed_models(configured, 5, &slots);
  const AIModelSlotResolution resolved = _resolve_ai_confluence_model_slots(
      slots, capabilities, si::member_or_null(config, "ai_web_search_enabled_models"));
  std::vector<std::string> active_models;
  for (const auto& slot : resolved.active) active_models.push_back(slot.second);

  Json last_error = stored_error;
  // Looks at the stored result, not at last_result: a "not_configured" result may be stale, and
  // last_result is then already null.
  if (configured_now && stored_result.is_object() && si::member_text(stored_result, "error") == "not_configured")
    last_error = Json();

  Json status = Json::object();
  status["enabled"] = value::truthy(si::member_or_null(config, "ai_confluence_enabled"));
  status["mode"] = stored_or(config, "ai_confluence_mode", Json("log_only"));
  status["models"] = models;
  status["active_models"] = active_models;
  status["excluded_models"] = resolved.excluded_models;
  status["fallback_models"] = resolved.fallback_models;
  Json flags = Json::array();
  for (const bool f : resolved.web_search_flags) flags.push_back(f);
  status["effective_web_search_enabled_models"] = std::move(flags);
  // Health is given for the models that remain after exclusions and fallbacks, not for the
  // configured names.
  status["model_health"] = ai_model_health::get_model_health_snapshot(*ai_model_health_state, active_models);
  status["api_key_configured"] = api_key_configured;
  status["api_connection"] = std::move(api_connection);
  status["min_allow_votes"] = stored_or(config, "ai_min_allow_votes", Json(4));
  status["min_confidence"] = stored_or(config, "ai_min_confidence", Json(0.7));
  status["timeout_seconds"] = stored_or(config, "ai_timeout_seconds", Json(20.0));
  status["last_error"] = std::move(last_error);
  status["last_result"] = std::move(last_result);
  status["last_result_stale"] = stale;
  status["recent_decisions"] = std::move(recent);
  status["model_capabilities"] = capabilities;
  // Copied out before the next line moves the metadata away. A missing catalog is then given as an
  // empty object.
  Json catalog = si::member_or_null(capabilities_meta, "model_catalog");
  status["model_capabilities_meta"] = std::move(capabilities_meta);
  status["model_catalog"] = catalog.is_null() ? Json::object() : std::move(catalog);
  co_return status;
}

}  // namespace quillmoor::app
