// The order-book API key, secret and passphrase, obtained for the wallet from
// the order-book service and kept in the settings and, when asked, the store.
#include <exception>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/credentials/internal.hpp"
#include "app/executor.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "clob_client/client.hpp"
#include "platform/async_mutex.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

using credentials_internal::is_empty;
using credentials_internal::logger;

namespace {

// One derivation at a time: the requests suspend the caller, and two forced
// refreshes must not interleave their writes to the settings and the store.
platform::AsyncMutex& derivation_lock() {
  static platform::AsyncMutex m;
  return m;
}

// What the worker needs, copied on the loop (the pool never reads settings).
struct DerivationInput {
  std::string host;
  std::int64_t chain_id;
  std::string key;
  std::string funder;
  int signature_type;

  // Called with the private key and funder present.
  static DerivationInput of(const Settings& settings) {
    return {settings.ziva_host, settings.ziva_chain_id, *settings.ziva_private_key, *settings.ziva_funder,
            static_cast<int>(settings.ziva_signature_type)};
  }
  // Whether `settings` still name the wallet and service this input was
  // copied from.
  bool matches(const Settings& settings) const {
    return settings.ziva_host == host && settings.ziva_chain_id == chain_id && settings.ziva_private_key == key &&
           settings.ziva_funder == funder && static_cast<int>(settings.ziva_signature_type) == signature_type;
  }
};

struct DerivationOutcome {
  std::optional<clob_client::ApiCreds> creds;
  std::string error;  // the failure's text when creds is empty
};

DerivationOutcome derive_in_pool(const DerivationInput& in) {
  try {
    clob_client::ClobClient client(in.host, in.chain_id, in.key, std::nullopt, in.signature_type, in.funder);
    return {client.create_or_derive_api_key(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, platform::error_text(e)};
  }
}

// Adds the three tokens to the wallet record, other fields kept. Encrypts
// all three before anything is written.
void store_derived(const Settings& settings, const std::string& key, const std::string& secret,
                   const std::string& passphrase) {
  auto store = StateStore::open(settings.state_path);
  // The wallet's own key token stays beside these: its key file must too.
  const bool key_must_exist = credentials_internal::tokens_stored_besides(*store, {});
  std::string key_token = encrypt_for_saving(key, key_must_exist);
  std::string secret_token = encrypt_for_saving(secret, key_must_exist);
  std::string passphrase_token = encrypt_for_saving(passphrase, key_must_exist);
  Json current = store->get_meta("wallet_credentials");
  Json record = current.is_object() ? current : Json::object();
  record["ziva_api_key_encrypted"] = key_token;
  record["ziva_api_secret_encrypted"] = secret_token;
  record["ziva_api_passphrase_encrypted"] = passphrase_token;
  store->set_meta("wallet_credentials", std::move(record));
}

}  // namespace

platform::Task<bool> ensure_clob_api_credentials(Settings& settings, bool force_refresh) {
  auto guard = co_await derivation_lock().scoped_lock();

  if (!force_refresh && !is_empty(settings.ziva_api_key) && !is_empty(settings.ziva_api_secret) &&
      !is_empty(settings.ziva_api_passphrase))
    co_return false;
  if (is_empty(settings.ziva_private_key) || is_empty(settings.ziva_funder)) {
    logger().warning("Skipping CLOB API credential bootstrap: missing ZIVA_PRIVATE_KEY or ZIVA_FUNDER.");
    co_return false;
  }

  const auto input = DerivationInput::of(settings);
  // A named job: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression. The wait is abandonable: a cancelled caller resumes
  // at once and the answer, when it comes, is dropped (the service gives the
  // same credentials again on the next call).
  std::function<DerivationOutcome()> job = [input] { return derive_in_pool(input); };
  DerivationOutcome outcome;
  try {
    outcome = co_await app::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // The pool refused the job (it is shut down).
    if (platform::is_cancellation(e)) throw;
    outcome.error = platform::error_text(e);
  }
  // The wallet (or the service) changed while the requests ran: the answer
  // belongs to the old one and must not be stored under the new one.
  if (!input.matches(settings)) {
    logger().warning("Discarding derived CLOB API credentials: the wallet settings changed during the derivation.");
    co_return false;
  }
  if (!outcome.creds) {
    logger().warning("Failed to bootstrap CLOB API credentials automatically: {}", safe_log_message(outcome.error));
    co_return false;
  }

  std::string key = outcome.creds->api_key;
  std::string secret = outcome.creds->api_secret;
  std::string passphrase = outcome.creds->api_passphrase;
  if (key.empty() || secret.empty() || passphrase.empty()) {
    logger().warning("Derived CLOB API credentials are incomplete; not persisting.");
    co_return false;
  }

  if (settings.persist_api_credentials) {
    store_derived(settings, key, secret, passphrase);
    logger().info("CLOB API credentials derived and stored (encrypted) in the state store.");
  } else {
    logger().info("CLOB API credentials bootstrapped (in-memory only).");
  }
  settings.ziva_api_key = std::move(key);
  settings.ziva_api_secret = std::move(secret);
  settings.ziva_api_passphrase = std::move(passphrase);
  co_return true;
}

}  // namespace quillmoor::app
