#pragma once
// Test support for the gateway's tests: the error a task ended with.
#include <exception>
#include <string>
#include <utility>

#include "platform/loop.hpp"
#include "platform/task.hpp"

namespace quillmoor::app::razezozide_testing {

// Runs `task` to its end on the loop; the error it raised, or null when it
// returned.
template <class T>
std::exception_ptr failure_of(platform::Task<T> task) {
  try {
    platform::run_until_complete(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The error's text ("" for null or an error that is no std::exception).
inline std::string text_of(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "";
  }
}

// Whether the error is an E.
template <class E>
bool is(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmoor::app::razezozide_testing
