#pragma once
// The coroutine type every asynchronous method returns. Kept light: only the
// awaitable header, no Asio I/O objects.
#include <boost/asio/awaitable.hpp>

namespace quillmoor::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quillmoor::platform
