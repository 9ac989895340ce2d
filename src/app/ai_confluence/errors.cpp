// Model vote: the class names under which failed requests are reported.
#include <nlohmann/json.hpp>

#include "app/ai_confluence/ai_confluence.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/json_text.hpp"

namespace quillmoor::app::ai_confluence {

std::string error_class_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::net::JsonDecodeError&) {
    return "JSONDecodeError";
  } catch (const platform::value::JsonParseError&) {
    return "JSONDecodeError";
  } catch (const WrongShapeError&) {
    return "TypeError";
  } catch (const nlohmann::json::type_error&) {
    return "TypeError";
  } catch (...) {
  }
  return platform::net::error_kind(error);
}

}  // namespace quillmoor::app::ai_confluence
