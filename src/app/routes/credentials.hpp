#pragma once
// The user's private credentials, behind the management key: the wallet's
// private key with its funder, and the Telegram bot token with its allowed
// chats. Storing goes through the credential vault (encrypted in the global
// state store, plain in the running settings); storing a wallet also derives
// fresh order-book API credentials and starts the user feed they allow (a
// feed of another wallet's credentials is stopped and replaced; clearing the
// wallet stops it). The next order is signed with the wallet stored last. No
// answer carries a key, a token or a derived secret.
#include <string>

#include "app/dependencies.hpp"
#include "platform/net/router.hpp"

namespace quillmoor::app::routes::credentials {

// Body of POST /wallet-credentials: both fields required JSON strings ("" passes).
struct WalletCredentialsRequest {
  std::string ziva_private_key;
  std::string ziva_funder;

  static WalletCredentialsRequest from_json(const Json& j);
};

// The Telegram body's chat ids: a text split at commas, a list taken item by
// item (as text, trimmed, empty ones dropped), anything else none.
Json _chat_ids_from_body(const Json& value);
// The Telegram body's token: "" for a missing or false-like value, else its
// text form, trimmed.
std::string _token_from_body(const Json& value);

// GET /wallet-credentials/status: the vault's status; live and connected, one
// balance read proves the credentials (a failure: connected false, error its text).
platform::Task<platform::net::Response> wallet_credentials_status(const AppState& state,
                                                                  platform::net::Request& request);
// POST /wallet-credentials: {"ok": true, "wallet": <funder>, "generated": <derived>}.
platform::Task<platform::net::Response> update_wallet_credentials(const AppState& state,
                                                                  platform::net::Request& request);
// GET /telegram-credentials/status: the vault's status.
platform::Task<platform::net::Response> telegram_credentials_status(const AppState& state,
                                                                    platform::net::Request& request);
// POST /telegram-credentials: {"ok": true}.
platform::Task<platform::net::Response> update_telegram_credentials(const AppState& state,
                                                                    platform::net::Request& request);

platform::net::Router router(const AppState& state);

}  // namespace quillmoor::app::routes::credentials
