#pragma once
// The platform-wide error base: a message, an optional cause (the error that
// led to this one) and the class name that logs and stored records show.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillmoor::platform {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The error this one wraps, or null.
  std::exception_ptr cause() const noexcept { return cause_; }

  // The class name as error records and logs show it ("ReadTimeout", …).
  virtual const char* kind_name() const noexcept { return "Error"; }

 private:
  std::exception_ptr cause_;
};

// Calls `visit` with `e` and then with each cause down the chain, until
// `visit` answers true (the answer is then true) or the chain ends (false).
// Only std::exception objects are visited; anything else ends the walk.
bool walk_error_chain(const std::exception_ptr& e, const std::function<bool(const std::exception&)>& visit);

// The kind name of an error: kind_name() for platform errors, else
// "Exception".
std::string error_kind_name(const std::exception& e);

// The message of an error: what() of a std::exception, else "unknown error".
std::string error_message(const std::exception_ptr& e);

}  // namespace quillmoor::platform
