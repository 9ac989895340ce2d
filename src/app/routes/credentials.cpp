/*
 * Serves the status and saving of the wallet and Telegram credentials over HTTP. A POST body is
 * parsed first, then stored in one step on the state's change road, and a refusal there ends the
 * request before anything later runs. A wallet save goes on to derive API credentials from the
 * settings just written and to renew the user feed according to the outcome, so that order
 * matters. The status handlers store nothing; the wallet's may also ask the exchange for a
 * balance. All handlers share the state store and the running settings.
 */
#include "app/routes/credentials.hpp"

#include <exception>
#include <functional>
#include <utility>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service/service.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::routes::credentials {

namespace net = platform::net;
namespace value = platform::value;
using namespace dependencies;

// Takes both texts as they come, blanks included. Trimming and shape checks happen in the vault at
// save time, so a body of "  " and " " clears the wallet instead of failing here.
WalletCredentialsRequest WalletCredentialsRequest::from_json(const Json& j) {
  value::RecordReader r(j, "WalletCredentialsRequest");
  WalletCredentialsRequest out;
  out.ziva_private_key = r.required<std::string>("ziva_private_key");
  out.ziva_funder = r.required<std::string>("ziva_funder");
  r.finish();
  return out;
}

Json _chat_ids_from_body(const Json& value) {
  // " 1, ,-100 " becomes ["1", "-100"]: parts are trimmed and empty ones dropped.
  if (value.is_string()) return Json(_split_csv(value.get_ref<const std::string&>()));
  if (value.is_array()) return value;  // the vault takes each item as text
  // A bare number such as 5 lands here too and allows no chat; it is not read as a single id.
  return Json::array();
}

std::string _token_from_body(const Json& value) {
  // A token of 0 or null counts as none, and saving without a token clears the stored chat ids as
  // well.
  if (!value::truthy(value)) return "";
  return std::string(value::strip(value::to_text(value)));
}

namespace {

// A save on the change road, answered once the state file holds it, or
// refused: 503 while it cannot be kept (a state file or the key file cannot
// be written, before or during the save), 409 for chats the settings file
// would take back, 400 for a value of the wrong shape. Nothing has changed
// then.
platform::Task<void> save_or_refuse(const AppState& state, std::function<void()> save) {
  std::exception_ptr failure;
  try {
    // The save has no suspension point of its own, so it runs through in one go. The empty Json
    // only satisfies the task's type and is dropped.
    auto keeping = change(state, [save = std::move(save)]() -> platform::Task<Json> {
      save();
      co_return Json();
    });
    co_await std::move(keeping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    // Rethrown to sort by type: the two vault refusals get their status here, while anything else,
    // such as the 503 of a state that cannot be written, leaves unchanged.
    std::rethrow_exception(failure);
  } catch (const CredentialSetElsewhere& e) {
    throw net::HttpException(409, platform::error_text(e));
  } catch (const CredentialRefused& e) {
    throw net::HttpException(400, platform::error_text(e));
  }
}

}  // namespace

platform::Task<net::Response> wallet_credentials_status(const AppState& state, net::Request&) {
  StateStore& store = get_state_store(state);
  AlertService& service = get_service(state);
  Json status = get_wallet_credentials_status(get_settings(state), store);
  // A dry run or a status already not connected is answered without a balance read, so the vault's
  // own error text stays in place.
  if (!status["connected"].get<bool>() || service.is_dry_run()) co_return net::Response::json(status);

  std::exception_ptr failure;
  try {
    auto reading = service.executor->get_available_balance_usdc();
    co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled request must end as cancelled, not be answered as a failed balance read.
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    // Only these two fields change; the rest still describes the stored wallet.
    status["connected"] = false;
    status["error"] = _error_text(failure);
  }
  co_return net::Response::json(status);
}

platform::Task<net::Response> update_wallet_credentials(const AppState& state, net::Request& request) {
  const auto payload = read_record<WalletCredentialsRequest>(request);
  StateStore& store = get_state_store(state);
  Settings& settings = get_settings(state);
  AlertService& service = get_service(state);

  // The lambda borrows locals of this coroutine, which stay alive because the save is awaited to
  // its end below.
  auto saving = save_or_refuse(
      state, [&] { save_wallet_credentials(store, settings, payload.ziva_private_key, payload.ziva_funder); });
  co_await std::move(saving);
  // Refreshed by force, since API credentials already in the settings may belong to the previous
  // wallet. Without a funder nothing is derived and the result is false.
  auto deriving = ensure_clob_api_credentials(settings, /*force_refresh=*/true);
  const bool generated = co_await std::move(deriving);
  // The user feed follows the API credentials: fresh ones start it (it
  // confirms live orders), another wallet's stop it.
  auto renewing = service._renew_user_ws_manager(/*start_new=*/generated);
  co_await std::move(renewing);

  Json body = Json::object();
  body["ok"] = true;
  // Read back from the settings, so the answer shows the funder as stored: one sent with a
  // trailing tab comes back without it.
  body["wallet"] = settings.ziva_funder.value_or("");
  body["generated"] = generated;
  co_return net::Response::json(body);
}

platform::Task<net::Response> telegram_credentials_status(const AppState& state, net::Request&) {
  StateStore& store = get_state_store(state);
  co_return net::Response::json(get_telegram_credentials_status(get_settings(state), store));
}

platform::Task<net::Response> update_telegram_credentials(const AppState& state, net::Request& request) {
  StateStore& store = get_state_store(state);
  Settings& settings = get_settings(state);
  const Json payload = read_json_body(request);
  // A missing key reads as null, which later becomes an empty token or an empty chat list.
  const auto field = [&payload](const char* key) { return payload.contains(key) ? payload[key] : Json(nullptr); };
  // A number that is not finite is no token and no chat id.
  for (const char* key : {"telegram_bot_token", "telegram_allowed_chat_ids"})
    if (auto place = value::find_non_finite(field(key)))
      throw net::HttpException(400, std::string(key) + (place->empty() ? "" : "." + *place) + " must be a finite number.");
  auto saving = save_or_refuse(state, [&] {
    save_telegram_credentials(store, settings, _token_from_body(field("telegram_bot_token")),
                              _chat_ids_from_body(field("telegram_allowed_chat_ids")));
  });
  co_await std::move(saving);
  Json body = Json::object();
  body["ok"] = true;
  co_return net::Response::json(body);
}

net::Router router(const AppState& state) {
  // The handlers take the state as their first argument, so the router is built around it.
  StateRouter r(state, /*guarded=*/true);
  r.get("/wallet-credentials/status", A_READ, &wallet_credentials_status);
  r.post("/wallet-credentials", A_CHANGE, &update_wallet_credentials);
  r.get("/telegram-credentials/status", A_READ, &telegram_credentials_status);
  r.post("/telegram-credentials", A_CHANGE, &update_telegram_credentials);
  return r.take();
}

}  // namespace quillmoor::app::routes::credentials
