/*
 * Keeps the target table in a function-local static, built on first use, so registrars in other
 * source files can fill it during static initialisation.
 */
#include <map>
#include <string>

#include "fuzz.hpp"
#include "platform/log/log.hpp"

namespace quillmoor::fuzz {

std::map<std::string, TargetFn, std::less<>>& targets() {
  static std::map<std::string, TargetFn, std::less<>> t;
  return t;
}

void register_target(std::string_view name, TargetFn fn) { targets().emplace(std::string(name), fn); }

void quiet_logs() { platform::root_logger().set_level(platform::Level::CRITICAL); }

}  // namespace quillmoor::fuzz
