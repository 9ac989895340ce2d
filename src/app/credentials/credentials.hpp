#pragma once
// The credential vault: the user's secrets (wallet private key, Telegram bot
// token, model-routing service key, derived order-book API key, secret and
// passphrase) are kept in the state store only as credential tokens, loaded
// from there into the running settings, and reported to the dashboard only as
// set/unset and the wallet's checksummed address.
//
// Token forms (plain ASCII):
//   "fernet:" + a Fernet token under the key in <user data>/credentials.key
//   "dpapi:"  + base64 of a Windows DPAPI blob (read and made on Windows only)
// A token without a prefix is a bare DPAPI blob, also Windows only. This build
// runs on Linux: Windows data protection is not built, so "fernet:" is the only
// form made and read here; the other two fail with their own error texts.
//
// Nothing here is cached: the key file is read afresh on every use. Every
// operation runs on the event loop, except the requests of the order-book
// credential derivation, which go to the shared worker pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/bytes.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;
struct Settings;
class StateStore;

// ---- Fernet ---------------------------------------------------------------------------

// A Fernet token that fails authentication or cannot be read (other key,
// damaged text, wrong version, bad padding). The text never holds token,
// key or data.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("Invalid Fernet token.") {}
};

// Fernet symmetric encryption: a key is the URL-safe base64 text of 32 bytes
// (a 16-byte signing key, then a 16-byte AES-128 key); a token is the URL-safe
// base64 text of 0x80 ‖ time (64-bit big-endian seconds) ‖ IV ‖
// AES-128-CBC(PKCS#7) ciphertext ‖ HMAC-SHA256 of all that. Tokens are read
// without an age or clock-skew limit. The keys are wiped on destruction.
class Fernet {
 public:
  // Throws std::invalid_argument("Fernet key must be 32 url-safe
  // base64-encoded bytes.") for any other key text.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // A new key: 32 bytes from the secure random source, URL-safe base64 with
  // "=" (44 characters).
  static std::string generate_key();

  // A token for `data`, stamped with the clock's current time and a random IV.
  std::string encrypt(platform::crypto::ByteView data) const;
  // The same with a given time and 16-byte IV (for fixed test vectors).
  std::string encrypt_at_time(platform::crypto::ByteView data, std::uint64_t time,
                              platform::crypto::ByteView iv) const;
  // The data inside a token. Throws InvalidToken.
  platform::crypto::Bytes decrypt(std::string_view token) const;

 private:
  std::array<std::uint8_t, 16> signing_key_{};
  std::array<std::uint8_t, 16> encryption_key_{};
};

// ---- credential tokens -------------------------------------------------------------------

inline constexpr const char* _DPAPI_PREFIX = "dpapi:";
inline constexpr const char* _FERNET_PREFIX = "fernet:";

// The token of a secret: "fernet:" + a Fernet token of its UTF-8 bytes (the
// key file is created on first use: a key is made only when a secret is
// stored). Throws std::invalid_argument("Private key is required.") for an
// empty value, and passes on every error of the encryption and of the key
// file.
std::string encrypt_private_key(std::string_view value);

// The token a save stores, made by the one check every storing road goes
// through: "fernet:" + a Fernet token of `secret` under the key file, which
// is made when missing unless `key_must_exist` (stored tokens need its key).
// Whatever is wrong with the key file (missing then, a folder, a device or a
// link to nothing in its place, too large, no key inside, a file or folder
// that cannot be read, made or given its mode) throws ChangeNotSaved
// ("Credentials cannot be saved: <key file>: <cause>"). An empty secret
// throws std::invalid_argument("Private key is required.").
std::string encrypt_for_saving(std::string_view secret, bool key_must_exist);

// The secret inside a token; "" for "" (no key file is read or made).
// "dpapi:" tokens throw std::runtime_error("Windows DPAPI is required to
// decrypt wallet credentials."), tokens without a known prefix
// std::runtime_error("Credential token format is not supported on this
// platform."). A Fernet token under another key throws InvalidToken; text that
// is not ASCII, or a secret that is not UTF-8, std::invalid_argument. Reading
// never makes a key file: without one, a Fernet token throws MissingKeyFile.
std::string decrypt_private_key(std::string_view token);

// Whether Windows data protection can be called: never in this build.
bool _supports_windows_dpapi();
// Windows data protection; here they throw std::runtime_error("Windows DPAPI is
// required to encrypt wallet credentials.") and ("... to decrypt ...").
std::string _crypt_protect(platform::crypto::ByteView data);
platform::crypto::Bytes _crypt_unprotect(std::string_view token);

// user_data_dir() / "credentials.key" (the folder is created by that call).
std::filesystem::path _linux_secret_key_path();

// There is no key file while a token needs one: the tokens stored under the
// lost key cannot be read until the file is put back.
class MissingKeyFile : public std::runtime_error {
 public:
  explicit MissingKeyFile(const std::filesystem::path& path);
};

// The key file is read only if it is a regular file of a key's size (at most
// 1 KiB): a FIFO, a device, a folder or a larger file in its place is refused
// at once with std::runtime_error naming the file, never waited on or read
// whole. The content is the key with white space stripped at both ends; a
// file open to other users is set to 0600 first (a warning says so). A file
// that holds no Fernet key throws the cipher's key error and is left as it is.

// The Fernet cipher over the key in the key file; throws MissingKeyFile when
// there is none.
Fernet _load_fernet();

// The same, creating a missing file: a new key and one line feed (45 bytes),
// written to a temporary file made with mode 0600 from the start and renamed
// into place, in a data folder whose mode is set to 0700 first. When a mode
// cannot be set, the key is not written: a warning "Could not chmod
// credentials key file: <error>" is logged and the error is thrown.
Fernet _load_or_create_fernet();

namespace credentials_testing {
// Consulted before each mode change of the key file and its folder: answering
// false makes that change fail as refused (EPERM). Empty restores the normal
// behaviour.
void set_chmod_hook(std::function<bool(const std::filesystem::path&)> hook);
}  // namespace credentials_testing

// ---- stored credentials ------------------------------------------------------------------
// Records under the global store's meta keys "wallet_credentials",
// "telegram_credentials" and "ai_openrouter_credentials". Loading fills only
// settings that are empty (the environment and the settings file win; the
// allowed chats are the one exception, below); saving replaces the record
// whole and sets the settings at once; an empty secret clears the record to
// {}. A token that cannot be decrypted is logged as a warning "Failed to
// decrypt <NAME> from state.json: <error>" and leaves the setting as it was.
//
// Every save takes the checks of a change: while a state file's last write
// has failed it throws ChangeNotSaved with the state's refusal, and a key
// file that cannot be written throws ChangeNotSaved("Credentials cannot be
// saved: <key file>: <error>"); a value of the wrong shape throws
// CredentialRefused naming the field. Nothing has changed then.

// A credential of the wrong shape: the text names the field (and never shows
// a secret).
class CredentialRefused : public platform::ValueError {
 public:
  using platform::ValueError::ValueError;
};
// Allowed chats that the environment or the settings file would take back at
// the next start (it names other chats there): the text names that line.
class CredentialSetElsewhere : public CredentialRefused {
 public:
  using CredentialRefused::CredentialRefused;
};


// The start's one load of the stored credentials, once the global store is
// open and before any service reads the settings: the wallet, Telegram and
// model-service records. Each stored value takes the check its key takes from
// the settings file (a funder is a wallet address, a wallet key a secp256k1
// key, a chat id a whole number); one that fails is named in a warning "The
// stored <record> hold <key>: <why>; it is not used" and is not used, and
// the status reports do not count it. What the start decides (the allow-list
// above all) is what runs: nothing loads the records again.
void load_stored_credentials(StateStore& state_store, Settings& settings);

// True when at least one value was copied into `settings`.
bool load_wallet_credentials(StateStore& state_store, Settings& settings);
// Both empty (after trimming) clear the record and both settings; a funder
// without key throws CredentialRefused("Private key is required.") and
// changes nothing, as does a key that is not 32 bytes of hexadecimal text
// (64 digits, "0x" before them or not) or no secp256k1 key, and a funder that
// is no wallet address ("0x" and 40 hexadecimal digits). A key or funder
// other than the settings hold also clears the three order-book API
// credentials in the settings: they belong to the wallet saved before.
void save_wallet_credentials(StateStore& state_store, Settings& settings, std::string_view private_key,
                             std::string_view funder);

// True when the bot token was copied into `settings`. The allowed chats: the
// stored list when the settings hold none; where the settings (the
// environment or the settings file) name chats and the stored list names
// others, only the chats in both, with a warning naming both lists, so that
// a chat removed in either place never commands the bot. An empty result
// admits no chat. Loading twice would read that empty list as "the settings
// name no chats": the start loads once (load_stored_credentials).
bool load_telegram_credentials(StateStore& state_store, Settings& settings);
// An empty token clears the record, the token and the chat list (a chat list
// given with it is ignored).
// `chat_ids`: a list (items of any kind, normalised) or null for none. A chat
// id that is no whole number (a group's negative one included) throws
// CredentialRefused; a chat that the environment or the settings file
// (env_file_path()) does not name, while it names chats, throws
// CredentialSetElsewhere naming that line: the next start would not allow it.
void save_telegram_credentials(StateStore& state_store, Settings& settings, std::string_view token,
                               const Json& chat_ids = nullptr);

// True when the key was copied into `settings`.
bool load_ai_openrouter_credentials(StateStore& state_store, Settings& settings);
void save_ai_openrouter_credentials(StateStore& state_store, Settings& settings, std::string_view api_key);

// Status reports: set/unset flags and addresses, never a secret. When the
// setting holds nothing and the stored token cannot be read (another or a
// lost credentials.key), `error` says why; the wallet key, the Telegram token
// and the model-service key then count as absent (`has_private_key`,
// `has_token`, `has_key` and `connected` false), while `has_saved` stays true.
// {"has_saved", "has_private_key", "has_funder", "connected", "error", "wallet",
//  "derived_wallet", "wallet_type", "proxy_wallet_only"}
Json get_wallet_credentials_status(const Settings& settings, const StateStore& state_store);
// {"has_saved", "has_token", "chat_ids", "connected", "error"}; `chat_ids` is
// the allow-list in force (settings.telegram_allowed_chat_ids), the one the
// bot admits, never a stored list the start did not take.
Json get_telegram_credentials_status(const Settings& settings, const StateStore& state_store);
// {"has_saved", "has_key", "connected", "error"}
Json get_ai_openrouter_credentials_status(const Settings& settings, const StateStore& state_store);

// A record field as text: missing, null, false, 0 and "" give ""; any other
// value its text form.
std::string _record_text(const Json& record, std::string_view field);
// Each item in its text form, trimmed; empty ones dropped; order kept. A value
// that is no list gives an empty list.
std::vector<std::string> _normalize_chat_ids(const Json& chat_ids);

// ---- order-book API credentials ------------------------------------------------------------

// Obtains the order-book API key, secret and passphrase for the wallet
// (create, else derive) and puts them into `settings`; with
// `persist_api_credentials` also stores them as tokens in the wallet record
// of the global store (StateStore for `state_path`), other fields kept.
// Answers true when a complete new set was put into `settings`.
//  - not forced and all three already set: false, nothing asked;
//  - no private key or no funder: warning, false;
//  - the client cannot be built or the requests fail: warning with the
//    error's text, false;
//  - an incomplete answer: warning, false, nothing changed;
//  - storing fails: the error reaches the caller, settings unchanged.
// The requests run on the shared worker pool; calls are served one at a time.
platform::Task<bool> ensure_clob_api_credentials(Settings& settings, bool force_refresh = false);

}  // namespace quillmoor::app
