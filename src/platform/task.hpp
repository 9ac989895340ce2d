#pragma once
// The coroutine type every asynchronous method returns. Kept light: only the
// awaitable header, no Asio I/O objects.

// g++ 12 at -O2 reports -Wmismatched-new-delete inside Boost.Asio's coroutine
// frame allocator once it is inlined into a coroutine: the frame's operator
// new and operator delete both go through Asio's own recycling allocator
// (thread_info_base), so the report is false. Every file that defines a
// coroutine includes this header: the warning is silenced for those files
// (from here to the end of their unit) and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <boost/asio/awaitable.hpp>

namespace quillmoor::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quillmoor::platform
