#pragma once
// The application's start: logging set-up with the redaction filter.
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace quillmoor::app {

// Logger names of the outside-service clients whose levels the set-up limits.
inline constexpr const char* ASYNC_HTTP_LOGGER = "platform.net.http";
inline constexpr const char* CLOB_CLIENT_LOGGER = "clob_client";
inline constexpr const char* CLOB_HTTP_HELPERS_LOGGER = "clob_client.http_helpers";

// Masks wallet addresses ("0x" + 40 hex digits) and the values of the
// sensitive query parameters user, address, wallet, api_key, key, token,
// secret and passphrase.
std::string _redact_text(std::string_view text);

// Redacts the template and every text argument of the record; always true.
bool _redact_log_record(platform::LogRecord& record);

class SensitiveDataFilter : public platform::Filter {
 public:
  bool filter(platform::LogRecord& record) override { return _redact_log_record(record); }
};

// Installs the one console handler on the root logger at `log_level` with the
// colour formatter and the redaction filter, and the client loggers' limits.
// Safe to call again (tests): the previous handler is replaced.
std::shared_ptr<platform::Handler> setup_logging(std::string_view log_level,
                                                 std::shared_ptr<platform::Handler> handler = nullptr);

}  // namespace quillmoor::app
