#pragma once
// The console line formatter: the whole line coloured by level.
#include <map>
#include <string>

#include "platform/log/log.hpp"

namespace quillmoor::platform {

class ColorFormatter : public Formatter {
 public:
  static constexpr const char* WHITE = "\x1b[37;20m";
  static constexpr const char* YELLOW = "\x1b[33;20m";
  static constexpr const char* RED = "\x1b[31;20m";
  static constexpr const char* BOLD_RED = "\x1b[31;1m";
  static constexpr const char* BLUE = "\x1b[34;20m";
  static constexpr const char* CYAN = "\x1b[36;20m";
  static constexpr const char* BOLD_GREEN = "\x1b[32;1m";
  static constexpr const char* RESET = "\x1b[0m";
  static constexpr const char* LINE_FORMAT = "%(asctime)s %(levelname)s %(name)s %(message)s";

  // Level number → colour + line format + RESET.
  static const std::map<int, std::string>& FORMATS();

  std::string format(const LogRecord& record) const override;
};

}  // namespace quillmoor::platform
