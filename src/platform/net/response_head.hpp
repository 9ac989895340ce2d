#pragma once
// The status line and header of a string answer, written as one text so that
// the server can send it with the body in a single write.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/headers.hpp"

namespace quillmoor::platform::net {

// The bytes before the body of an answer of `status` with `headers` and a body
// of `body_size` bytes, for a request of HTTP `version` (10 for 1.0, 11 for
// 1.1): the status line, the fields in their order (repeats of a name kept
// together after its first place, values without surrounding blanks), the
// "Connection" field that `keep_alive` asks for, "Content-Length" and the
// blank line. The text is byte for byte what the server's HTTP library writes
// for the same answer.
//
// None when the answer needs that library's own handling: a status outside
// 200-999 or 204/304 (no body, or no length, is written for them), a
// "Connection", "Content-Length" or "Transfer-Encoding" field of its own, a
// name or value holding CR or LF, or one too long for a field.
std::optional<std::string> plain_response_head(int status, const Headers& headers, unsigned version, bool keep_alive,
                                                std::uint64_t body_size);

}  // namespace quillmoor::platform::net
