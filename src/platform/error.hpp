#pragma once
// The platform-wide error base: a message, an optional cause (the error that
// led to this one) and the class name that logs and stored records show.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillmoor::platform {

// An error's text is kept whole: what() gives it only up to its first NUL,
// so whatever shows an error's text (an answer, a log line, a stored record)
// takes it from error_text(), which gives all of it for the errors here.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), message_(message), cause_(std::move(cause)) {}

  // The whole message, a NUL in it included.
  const std::string& message() const noexcept { return message_; }

  // The error this one wraps, or null.
  std::exception_ptr cause() const noexcept { return cause_; }

  // The class name as error records and logs show it ("ReadTimeout", …).
  virtual const char* kind_name() const noexcept { return "Error"; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// An invalid value: the error a caller turns into "bad request" with the
// error's own text (which may carry what it was given, NULs included).
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& text) : std::invalid_argument(text), text_(text) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The whole text of an error: the kept text of the errors above, what() of
// any other.
std::string error_text(const std::exception& e);

// Calls `visit` with `e` and then with each cause down the chain, until
// `visit` answers true (the answer is then true) or the chain ends (false).
// Only std::exception objects are visited; anything else ends the walk.
bool walk_error_chain(const std::exception_ptr& e, const std::function<bool(const std::exception&)>& visit);

// The kind name of an error: kind_name() for platform errors, else
// "Exception".
std::string error_kind_name(const std::exception& e);

// The message of an error: error_text() of a std::exception, else "unknown
// error".
std::string error_message(const std::exception_ptr& e);

}  // namespace quillmoor::platform
