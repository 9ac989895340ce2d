// The class names under which failed requests and reads are reported.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/error.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/json_text.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"

namespace quillmoor::app::ai_confluence {
namespace {

namespace net = platform::net;
namespace value = platform::value;

// The error `raise` throws.
std::exception_ptr caught(const std::function<void()>& raise) {
  // Some rows need the exception that a library call really throws, not one made by hand;
  // current_exception keeps it alive after the handler ends.
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  // Reached when the call threw nothing; the test then stops at its ASSERT_TRUE.
  return nullptr;
}

// The name in each row is both the expected result and the label of a failure. Rows that share a
// name show different exception types that must be reported alike, such as the two JSON parse
// errors.
TEST(ErrorClassName, OneNamePerKindOfFailure) {
  struct Case {
    const char* name;
    std::exception_ptr error;
  };
  // Both are empty, so the key and the index looked up below cannot exist. The lambdas may hold
  // them by reference because caught runs each one while the table is being built.
  const Json object = Json::object();
  const Json list = Json::array();
  const std::vector<Case> cases = {
      {"ConnectError", std::make_exception_ptr(net::ConnectError("refused"))},
      {"ConnectTimeout", std::make_exception_ptr(net::ConnectTimeout("slow"))},
      {"ReadTimeout", std::make_exception_ptr(net::ReadTimeout("slow"))},
      {"WriteTimeout", std::make_exception_ptr(net::WriteTimeout("slow"))},
      {"PoolTimeout", std::make_exception_ptr(net::PoolTimeout("busy"))},
      {"ReadError", std::make_exception_ptr(net::ReadError("reset"))},
      {"WriteError", std::make_exception_ptr(net::WriteError("reset"))},
      {"RemoteProtocolError", std::make_exception_ptr(net::RemoteProtocolError("closed"))},
      {"HTTPStatusError", std::make_exception_ptr(net::HTTPStatusError("Server error '500'", 500, "{}"))},
      // A wrapper keeps the transport error's name.
      {"ReadTimeout", std::make_exception_ptr(platform::Error(
                          "lookup failed", std::make_exception_ptr(net::ReadTimeout("slow"))))},
      {"JSONDecodeError", caught([] { (void)net::parse_body_json("<html>"); })},
      {"JSONDecodeError", caught([] { (void)value::parse_json("{"); })},
      {"TypeError", std::make_exception_ptr(WrongShapeError("Expected a list"))},
      {"TypeError", caught([&] { (void)object.get<std::vector<int>>(); })},
      {"KeyError", std::make_exception_ptr(MissingKeyError("'scan_limit'"))},
      {"KeyError", caught([&] { (void)object.at("scan_limit"); })},
      {"ValueError", caught([] { (void)value::to_float("lots"); })},
      {"ValueError", std::make_exception_ptr(std::invalid_argument("bad value"))},
      // An index past a list's end is no missing key.
      {"Exception", caught([&] { (void)list.at(3); })},
      {"Error", std::make_exception_ptr(platform::Error("plain"))},
      {"Exception", std::make_exception_ptr(std::runtime_error("plain"))},
  };
  for (const auto& c : cases) {
    // ASSERT, not EXPECT: error_class_name rethrows its argument, and rethrowing a null pointer is
    // undefined, so the test must end here.
    ASSERT_TRUE(c.error) << c.name;
    EXPECT_EQ(error_class_name(c.error), c.name);
  }
}

}  // namespace
}  // namespace quillmoor::app::ai_confluence
