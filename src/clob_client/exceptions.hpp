#pragma once
// The order-book client's errors. ZivaException is a refusal the client
// decides itself; ZivaApiException a failed call to the service, whose text
// form ("ZivaApiException[status_code=…, error_message=…]") the layers above
// search for the service's words.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmoor::clob_client {

class ZivaException : public std::runtime_error {
 public:
  explicit ZivaException(const std::string& msg) : std::runtime_error(msg), msg(msg) {}
  // The message given at construction (empty for ZivaApiException).
  std::string msg;

 protected:
  struct Rendered {};
  ZivaException(Rendered, const std::string& text) : std::runtime_error(text) {}
};

}  // namespace quillmoor::clob_client
