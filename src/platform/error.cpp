/*
 * Reads text, kind and causes out of exceptions whose static type is only std::exception or an
 * exception_ptr. Each exception_ptr is rethrown and caught to learn its type; causes are followed
 * through Error alone.
 */
#include "platform/error.hpp"

namespace quillmoor::platform {

bool walk_error_chain(const std::exception_ptr& e, const std::function<bool(const std::exception&)>& visit) {
  std::exception_ptr current = e;
  // A cycle cannot be built through exception_ptr, but a bound keeps a
  // pathological chain from running away.
  for (int depth = 0; current && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const Error& err) {
      // This handler must stay ahead of the std::exception one, which would also catch an Error
      // and end the walk without its cause.
      if (visit(err)) return true;
      next = err.cause();
    } catch (const std::exception& ex) {
      return visit(ex);
    } catch (...) {
      return false;
    }
    current = next;
  }
  return false;
}

std::string error_text(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->message();
  if (auto* ve = dynamic_cast<const ValueError*>(&e)) return ve->text();
  return e.what();
}

std::string error_kind_name(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) return pe->kind_name();
  return "Exception";
}

std::string error_message(const std::exception_ptr& e) {
  try {
    // Needs a non-null `e`, since rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quillmoor::platform
