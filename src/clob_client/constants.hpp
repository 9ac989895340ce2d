#pragma once
// Protocol constants of the order-book service: authentication levels and
// their messages, the zero values, chain ids, page cursors and units.

namespace quillmoor::clob_client {

// Authentication levels of a client: public calls only; a wallet signer;
// a wallet signer and API credentials.
inline constexpr int L0 = 0;
inline constexpr int L1 = 1;
inline constexpr int L2 = 2;

// Shown to whoever displays freshly created credentials.
inline constexpr char CREDENTIAL_CREATION_WARNING[] =
    "\U0001F6A8\U0001F6A8\U0001F6A8\n"
    "Your credentials CANNOT be recovered after they've been created.\n"
    "Be sure to store them safely!\n"
    "\U0001F6A8\U0001F6A8\U0001F6A8";

inline constexpr char L1_AUTH_UNAVAILABLE[] = "A private key is needed to interact with this endpoint!";
inline constexpr char L2_AUTH_UNAVAILABLE[] = "API Credentials are needed to interact with this endpoint!";
inline constexpr char BUILDER_AUTH_UNAVAILABLE[] = "Builder API Credentials needed to interact with this endpoint!";

inline constexpr char ZERO_ADDRESS[] = "0x0000000000000000000000000000000000000000";
inline constexpr char BYTES32_ZERO[] = "0x0000000000000000000000000000000000000000000000000000000000000000";

// Chain ids.
inline constexpr int AMOY = 80002;
inline constexpr int POLYGON = 137;

// Paged listings: the cursor of the first page ("0" in base64) and the one the
// service answers after the last page ("-1" in base64).
inline constexpr char INITIAL_CURSOR[] = "MA==";
inline constexpr char END_CURSOR[] = "LTE=";

// Error code of an order that does not match the exchange's order version.
inline constexpr char ORDER_VERSION_MISMATCH_ERROR[] = "order_version_mismatch";

// Basis points in a whole: builder fee rates are divided by it.
inline constexpr int BUILDER_FEES_BPS = 10000;

inline constexpr int COLLATERAL_TOKEN_DECIMALS = 6;
inline constexpr int CONDITIONAL_TOKEN_DECIMALS = 6;

}  // namespace quillmoor::clob_client
