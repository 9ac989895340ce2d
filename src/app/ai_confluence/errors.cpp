// Model vote: the class names under which failed requests and reads are
// reported.
#include <nlohmann/json.hpp>
#include <stdexcept>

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
  } catch (const MissingKeyError&) {
    return "KeyError";
  } catch (const nlohmann::json::out_of_range& e) {
    // 403: at() of a key the object does not hold; other ids are indexes.
    if (e.id == 403) return "KeyError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (...) {
  }
  return platform::net::error_kind(error);
}

}  // namespace quillmoor::app::ai_confluence
