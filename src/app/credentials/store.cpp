// Stored credentials: the three records in the global store's meta section,
// their loading into the settings, saving, and the status reports.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/config.hpp"
#include "app/credentials/credentials.hpp"
#include "app/credentials/internal.hpp"
#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "app/utils/utils.hpp"
#include "app/validators.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/secp256k1.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace value = platform::value;
using credentials_internal::is_empty;
using credentials_internal::logger;

namespace {

constexpr const char* WALLET_KEY = "wallet_credentials";
constexpr const char* TELEGRAM_KEY = "telegram_credentials";
constexpr const char* OPENROUTER_KEY = "ai_openrouter_credentials";

std::string trimmed(std::string_view s) { return std::string(value::strip(s)); }

// The record under `key` when it is an object, else null.
Json read_record(const StateStore& store, const char* key) {
  Json record = store.get_meta(key);
  return record.is_object() ? record : Json(nullptr);
}

// Copies the secret of `field` into `setting` when the setting is empty and
// the record holds a token. `warning` is the log template of a failure.
bool load_secret(const Json& record, const char* field, std::optional<std::string>& setting,
                 std::string_view warning, const std::function<bool(const std::string&)>& usable = {}) {
  std::string token = _record_text(record, field);
  if (token.empty() || !is_empty(setting)) return false;
  try {
    std::string secret = decrypt_private_key(token);
    if (usable && !usable(secret)) {
      OPENSSL_cleanse(secret.data(), secret.size());
      return false;
    }
    setting = std::move(secret);
    return true;
  } catch (const std::exception& e) {
    logger().warning(warning, platform::error_text(e));
    return false;
  }
}

// Why the settings' check of `key` refuses the credential ("<key>: <why>");
// none when it passes. A stored credential it refuses is not used.
std::optional<std::string> stored_refusal(const char* key, const Json& v) {
  try {
    (void)Settings::convert(key, v);
    return std::nullopt;
  } catch (const SettingsError& e) {
    const SettingsError::Failure& f = e.failures().front();
    return f.key + ": " + f.message;
  }
}

// Why the token in `field` of `record` cannot be read now, when the setting
// holds no value of its own and a token is stored; none otherwise. `name`
// names the secret in the answer.
std::optional<std::string> unreadable_stored_secret(const Json& record, const char* field,
                                                    const std::optional<std::string>& setting,
                                                    std::string_view name, const char* checked_as = nullptr) {
  if (!is_empty(setting)) return std::nullopt;
  const std::string token = _record_text(record, field);
  if (token.empty()) return std::nullopt;
  try {
    std::string secret = decrypt_private_key(token);
    // A stored secret the settings' check refuses is not used either.
    std::optional<std::string> refusal = checked_as ? stored_refusal(checked_as, Json(secret)) : std::nullopt;
    OPENSSL_cleanse(secret.data(), secret.size());
    if (refusal) return fmt::format("The stored {} is not used: {}", name, *refusal);
    return std::nullopt;
  } catch (const InvalidToken& e) {
    return fmt::format("The stored {} cannot be read with this credentials.key: {}", name, platform::error_text(e));
  } catch (const std::exception& e) {
    return fmt::format("The stored {} cannot be read: {}", name, platform::error_text(e));
  }
}

Json error_of(const std::optional<std::string>& unreadable) { return unreadable ? Json(*unreadable) : Json(nullptr); }

// Stores the record `key`: its token `field` holds `secret` encrypted, the
// other fields follow. The key file must be there while another record holds
// a token, which only its key can read.
void store_secret_record(StateStore& state_store, const char* key, const char* field, std::string_view secret,
                         Json others = Json::object()) {
  Json record = Json::object();
  record[field] = encrypt_for_saving(secret, credentials_internal::tokens_stored_besides(state_store, key));
  for (auto& [name, v] : others.items()) record[name] = std::move(v);
  state_store.set_meta(key, std::move(record));
}

// A credential takes the settings' own check of its key, as it would from
// the environment or the settings file: the refusal names the key, and
// never shows a secret.
void check_credential(const char* key, const Json& v) {
  if (std::optional<std::string> refusal = stored_refusal(key, v)) throw CredentialRefused(*refusal + ".");
}

// The chats a save stores: every item a chat id (refused otherwise, by its
// place in the list given), none the next start would take back.
std::vector<std::string> chats_to_store(const Json& chat_ids) {
  // Each item by its place in the list given (empty ones are dropped).
  if (chat_ids.is_array())
    for (std::size_t i = 0; i < chat_ids.size(); ++i)
      if (!trimmed(value::to_text(chat_ids[i])).empty())
        if (std::optional<std::string> why = refused_chat_id(i + 1, chat_ids[i]))
          throw CredentialRefused("telegram_allowed_chat_ids: " + *why + ".");
  std::vector<std::string> ids = _normalize_chat_ids(chat_ids);
  check_credential("telegram_allowed_chat_ids", Json(ids));
  // The environment or the settings file decides at every start which chats
  // may be allowed at most: a chat it does not name would be gone then.
  if (std::optional<OutsideValue> outside = set_outside("telegram_allowed_chat_ids", env_file_path())) {
    const std::vector<std::string> named = _split_csv(outside->text);
    if (!named.empty())
      for (const auto& id : ids)
        if (std::find(named.begin(), named.end(), id) == named.end())
          throw CredentialSetElsewhere("telegram_allowed_chat_ids: chat " + id + " is not among the chats " +
                                       outside->where + " allows (" + outside->text +
                                       "), which every start allows at most: add it there first.");
  }
  return ids;
}

void warn_not_used(const char* record, const std::string& refusal) {
  logger().warning("The stored {} hold {}; it is not used", record, refusal);
}

}  // namespace

std::string _record_text(const Json& record, std::string_view field) {
  if (!record.is_object()) return "";
  auto it = record.find(std::string(field));
  if (it == record.end() || !value::truthy(*it)) return "";
  return value::to_text(*it);
}

bool credentials_internal::tokens_stored_besides(const StateStore& state_store, std::string_view replaced) {
  for (const char* key : {WALLET_KEY, TELEGRAM_KEY, OPENROUTER_KEY}) {
    if (replaced == key) continue;
    const Json record = read_record(state_store, key);
    if (!record.is_object()) continue;
    for (const auto& [field, v] : record.items())
      if (std::string_view(field).ends_with("_encrypted") && !_record_text(record, field).empty()) return true;
  }
  return false;
}

std::vector<std::string> _normalize_chat_ids(const Json& chat_ids) {
  std::vector<std::string> out;
  if (!chat_ids.is_array()) return out;
  for (const Json& item : chat_ids) {
    std::string text = trimmed(value::to_text(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// ---- wallet ---------------------------------------------------------------------------

bool load_wallet_credentials(StateStore& state_store, Settings& settings) {
  Json record = read_record(state_store, WALLET_KEY);
  if (record.is_null()) return false;
  // Each stored value takes the check it would take from the settings file;
  // one that fails is named and not used.
  bool loaded = load_secret(record, "ziva_private_key_encrypted", settings.ziva_private_key,
                            "Failed to decrypt ZIVA_PRIVATE_KEY from state.json: {}", [](const std::string& key) {
                              const auto refusal = stored_refusal("ziva_private_key", Json(key));
                              if (refusal) warn_not_used("wallet credentials", *refusal);
                              return !refusal;
                            });
  std::string funder = _record_text(record, "ziva_funder");
  if (!funder.empty() && is_empty(settings.ziva_funder)) {
    if (const auto refusal = stored_refusal("ziva_funder", Json(funder))) {
      warn_not_used("wallet credentials", *refusal);
    } else {
      settings.ziva_funder = trimmed(funder);
      loaded = true;
    }
  }
  loaded |= load_secret(record, "ziva_api_key_encrypted", settings.ziva_api_key,
                        "Failed to decrypt ZIVA_API_KEY from state.json: {}");
  loaded |= load_secret(record, "ziva_api_secret_encrypted", settings.ziva_api_secret,
                        "Failed to decrypt ZIVA_API_SECRET from state.json: {}");
  loaded |= load_secret(record, "ziva_api_passphrase_encrypted", settings.ziva_api_passphrase,
                        "Failed to decrypt ZIVA_API_PASSPHRASE from state.json: {}");
  return loaded;
}

void save_wallet_credentials(StateStore& state_store, Settings& settings, std::string_view private_key,
                             std::string_view funder) {
  std::string key = trimmed(private_key);
  std::string fund = trimmed(funder);
  if (key.empty() && !fund.empty()) throw CredentialRefused("Private key is required.");
  if (!key.empty()) check_credential("ziva_private_key", Json(key));
  check_credential("ziva_funder", Json(fund));
  refuse_change_while_state_unsaved();
  // The order-book API credentials belong to the wallet they were derived
  // for: another wallet (or none) takes them out of the settings.
  auto drop_api_credentials_of_another_wallet = [&] {
    if (settings.ziva_private_key.value_or("") == key && settings.ziva_funder.value_or("") == fund) return;
    settings.ziva_api_key.reset();
    settings.ziva_api_secret.reset();
    settings.ziva_api_passphrase.reset();
  };
  if (key.empty() && fund.empty()) {
    state_store.set_meta(WALLET_KEY, Json::object());
    drop_api_credentials_of_another_wallet();
    settings.ziva_private_key = "";
    settings.ziva_funder = "";
    return;
  }
  store_secret_record(state_store, WALLET_KEY, "ziva_private_key_encrypted", key, Json{{"ziva_funder", fund}});
  drop_api_credentials_of_another_wallet();
  settings.ziva_private_key = key;
  settings.ziva_funder = fund;
}

// ---- Telegram --------------------------------------------------------------------------

bool load_telegram_credentials(StateStore& state_store, Settings& settings) {
  Json record = read_record(state_store, TELEGRAM_KEY);
  if (record.is_null()) return false;
  bool loaded = load_secret(record, "telegram_bot_token_encrypted", settings.telegram_bot_token,
                            "Failed to decrypt TELEGRAM_BOT_TOKEN from state.json: {}");
  auto it = record.find("telegram_allowed_chat_ids");
  if (it == record.end() || !it->is_array()) return loaded;
  const std::vector<std::string> stored = _normalize_chat_ids(*it);
  if (const auto refusal = stored_refusal("telegram_allowed_chat_ids", Json(stored))) {
    // A list the bot cannot use adds no chat: the settings' own list stands.
    warn_not_used("Telegram credentials", *refusal);
    return loaded;
  }
  std::vector<std::string>& allowed = settings.telegram_allowed_chat_ids;
  if (allowed.empty()) {
    allowed = stored;
    return loaded;
  }
  // Both name chats: a chat that either removed stays out.
  if (std::set<std::string>(stored.begin(), stored.end()) == std::set<std::string>(allowed.begin(), allowed.end()))
    return loaded;
  std::vector<std::string> both;
  for (const auto& id : allowed)
    if (std::find(stored.begin(), stored.end(), id) != stored.end()) both.push_back(id);
  logger().warning(
      "TELEGRAM_ALLOWED_CHAT_IDS {} and the stored Telegram chats {} differ: only the chats in both are allowed: {}",
      value::literal(Json(allowed)), value::literal(Json(stored)), value::literal(Json(both)));
  allowed = std::move(both);
  return loaded;
}

void save_telegram_credentials(StateStore& state_store, Settings& settings, std::string_view token,
                               const Json& chat_ids) {
  std::string tok = trimmed(token);
  std::vector<std::string> ids = tok.empty() ? std::vector<std::string>() : chats_to_store(chat_ids);
  refuse_change_while_state_unsaved();
  if (tok.empty()) {
    state_store.set_meta(TELEGRAM_KEY, Json::object());
    settings.telegram_bot_token = "";
    settings.telegram_allowed_chat_ids.clear();
    return;
  }
  store_secret_record(state_store, TELEGRAM_KEY, "telegram_bot_token_encrypted", tok,
                      Json{{"telegram_allowed_chat_ids", ids}});
  settings.telegram_bot_token = tok;
  settings.telegram_allowed_chat_ids = std::move(ids);
}

void load_stored_credentials(StateStore& state_store, Settings& settings) {
  load_wallet_credentials(state_store, settings);
  load_telegram_credentials(state_store, settings);
  load_ai_openrouter_credentials(state_store, settings);
}

// ---- model-routing service ----------------------------------------------------------------

bool load_ai_openrouter_credentials(StateStore& state_store, Settings& settings) {
  Json record = read_record(state_store, OPENROUTER_KEY);
  if (record.is_null()) return false;
  return load_secret(record, "ai_openrouter_api_key_encrypted", settings.ai_openrouter_api_key,
                     "Failed to decrypt AI_OPENROUTER_API_KEY from state.json: {}");
}

void save_ai_openrouter_credentials(StateStore& state_store, Settings& settings, std::string_view api_key) {
  std::string key = trimmed(api_key);
  refuse_change_while_state_unsaved();
  if (key.empty()) {
    state_store.set_meta(OPENROUTER_KEY, Json::object());
    settings.ai_openrouter_api_key = "";
    return;
  }
  store_secret_record(state_store, OPENROUTER_KEY, "ai_openrouter_api_key_encrypted", key);
  settings.ai_openrouter_api_key = key;
}

// ---- status reports ------------------------------------------------------------------------

Json get_wallet_credentials_status(const Settings& settings, const StateStore& state_store) {
  const Json record = read_record(state_store, WALLET_KEY);
  const bool has_saved = !_record_text(record, "ziva_private_key_encrypted").empty();
  // A stored funder counts only when it passes the check a start gives it.
  const std::string stored_funder = _record_text(record, "ziva_funder");
  const bool stored_funder_usable = !stored_funder.empty() && !stored_refusal("ziva_funder", Json(stored_funder));
  const bool has_funder = !is_empty(settings.ziva_funder) || stored_funder_usable;
  // A stored key that cannot be read, or that is no key, is no key, as for
  // the other secrets.
  const auto unreadable = unreadable_stored_secret(record, "ziva_private_key_encrypted", settings.ziva_private_key,
                                                   "wallet private key", "ziva_private_key");
  const bool has_private_key = !unreadable && (!is_empty(settings.ziva_private_key) || has_saved);

  // The signer's address, from the running key only; the stored token is
  // opened only to tell whether it can be read.
  Json derived_wallet = nullptr;
  if (!is_empty(settings.ziva_private_key)) {
    try {
      auto key = platform::eth::PrivateKey::from_hex(*settings.ziva_private_key);
      derived_wallet = platform::eth::to_checksum_address(key.address());
    } catch (const std::exception&) {
      // A key that is no secp256k1 key has no address to show.
    }
  }

  Json wallet = nullptr;
  if (!is_empty(settings.ziva_funder)) {
    wallet = *settings.ziva_funder;
  } else if (record.is_object() && record.contains("ziva_funder") &&
             (stored_funder.empty() || stored_funder_usable)) {
    wallet = record.at("ziva_funder");
  }

  Json wallet_type = nullptr;
  if (value::truthy(derived_wallet) && value::truthy(wallet)) {
    bool differ = value::to_lower(derived_wallet.get<std::string>()) != value::to_lower(value::to_text(wallet));
    wallet_type = differ ? "proxy" : "eoa";
  }

  Json out = Json::object();
  out["has_saved"] = has_saved;
  out["has_private_key"] = has_private_key;
  out["has_funder"] = has_funder;
  out["connected"] = has_private_key && has_funder && !derived_wallet.is_null();
  out["error"] = error_of(unreadable);
  out["wallet"] = wallet;
  out["derived_wallet"] = derived_wallet;
  out["wallet_type"] = wallet_type;
  out["proxy_wallet_only"] = wallet_type == "proxy";
  return out;
}

Json get_telegram_credentials_status(const Settings& settings, const StateStore& state_store) {
  const Json record = read_record(state_store, TELEGRAM_KEY);
  const bool has_saved = !_record_text(record, "telegram_bot_token_encrypted").empty();
  // A stored token that cannot be read is no token: the bot runs without it.
  const auto unreadable = unreadable_stored_secret(record, "telegram_bot_token_encrypted",
                                                   settings.telegram_bot_token, "Telegram bot token");
  const bool has_token = !unreadable && (!is_empty(settings.telegram_bot_token) || has_saved);
  // The chats shown are the allow-list in force, the one the bot reads: the
  // start decided it from the settings and the stored list (a stored list
  // the start did not take admits no chat, and is not shown).
  Json out = Json::object();
  out["has_saved"] = has_saved;
  out["has_token"] = has_token;
  out["chat_ids"] = settings.telegram_allowed_chat_ids;
  out["connected"] = has_token;
  out["error"] = error_of(unreadable);
  return out;
}

Json get_ai_openrouter_credentials_status(const Settings& settings, const StateStore& state_store) {
  const Json record = read_record(state_store, OPENROUTER_KEY);
  const bool has_saved = !_record_text(record, "ai_openrouter_api_key_encrypted").empty();
  const auto unreadable = unreadable_stored_secret(record, "ai_openrouter_api_key_encrypted",
                                                   settings.ai_openrouter_api_key, "OpenRouter API key");
  const bool has_key = !unreadable && (!is_empty(settings.ai_openrouter_api_key) || has_saved);
  Json out = Json::object();
  out["has_saved"] = has_saved;
  out["has_key"] = has_key;
  out["connected"] = has_key;
  out["error"] = error_of(unreadable);
  return out;
}

}  // namespace quillmoor::app
