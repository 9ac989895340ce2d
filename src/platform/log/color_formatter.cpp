#include "platform/log/color_formatter.hpp"

#include <string>
#include <string_view>

namespace quillmoor::platform {

const std::map<int, std::string>& ColorFormatter::FORMATS() {
  static const std::map<int, std::string> formats = {
      {10, std::string(BLUE) + LINE_FORMAT + RESET},
      {20, std::string(CYAN) + LINE_FORMAT + RESET},
      {30, std::string(YELLOW) + LINE_FORMAT + RESET},
      {40, std::string(RED) + LINE_FORMAT + RESET},
      {50, std::string(BOLD_RED) + LINE_FORMAT + RESET},
  };
  return formats;
}

std::string ColorFormatter::format(const LogRecord& record) const {
  static const std::string placed_order = std::string(BOLD_GREEN) + LINE_FORMAT + RESET;
  static const std::string outside_app = std::string(WHITE) + LINE_FORMAT + RESET;
  const auto& formats = FORMATS();
  auto it = formats.find(record.levelno);
  std::string_view line_format;
  bool has_format = it != formats.end();
  if (has_format) line_format = it->second;
  // Tested before the logger's name, so an order line is green for loggers outside "app." too.
  if (record.levelno == 20 && record.msg.find("Placed order") != std::string::npos) {
    line_format = placed_order;
    has_format = true;
  } else if (record.levelno == 20 && !record.name.starts_with("app.")) {
    line_format = outside_app;
  }
  std::string line = has_format ? apply(line_format, record) : record.message();
  // Added after RESET, so the trace stays uncoloured.
  if (!record.exc_text.empty()) line += "\n" + record.exc_text;
  return line;
}

}  // namespace quillmoor::platform
