#pragma once
// Shared pieces of the builder signing tests.

namespace quillmoor::builder_signing::signing_testing {

// A builder secret in url-safe base64.
inline constexpr const char* SECRET = "-_-_----YnVpbGRlci1zZWNyZXQtMDEyMzQ1Njc4OQ==";

}  // namespace quillmoor::builder_signing::signing_testing
