#pragma once
// The logging facility: named loggers in a dotted hierarchy with level
// inheritance, records that keep the template and its arguments apart until
// they are formatted (so filters can redact each text argument), filters, and
// one console handler on the root logger. spdlog does the writing.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quillmoor::platform {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", … ; other numbers read "Level <n>".
std::string level_name(int levelno);

// One argument of a record. Text arguments can be redacted by filters; the
// others are already rendered and pass unchanged.
struct LogArg {
  bool is_text = false;
  std::string text;
};

// Converts a value into a record argument. Strings are text; everything else
// is rendered at once.
LogArg to_log_arg(std::string_view s);
inline LogArg to_log_arg(const std::string& s) { return to_log_arg(std::string_view(s)); }
inline LogArg to_log_arg(const char* s) { return to_log_arg(std::string_view(s ? s : "None")); }
LogArg to_log_arg(bool b);
LogArg to_log_arg(double d);
inline LogArg to_log_arg(float f) { return to_log_arg(static_cast<double>(f)); }
template <class T>
  requires std::is_integral_v<T>
LogArg to_log_arg(T v) {
  return LogArg{false, fmt::format("{}", v)};
}
template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
           fmt::is_formattable<T>::value)
LogArg to_log_arg(const T& v) {
  return LogArg{false, fmt::format("{}", v)};
}

struct LogRecord {
  std::string name;
  int levelno = 0;
  std::string msg;            // the template, with "{}" placeholders
  std::vector<LogArg> args;   // the values for the placeholders
  double created = 0;         // wall time, seconds since the epoch
  std::string exc_text;       // an attached error trace, printed below the line
  std::string levelname() const { return level_name(levelno); }
  // The template with its arguments filled in.
  std::string message() const;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // May change the record; answers false to drop it.
  virtual bool filter(LogRecord& record) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const;
  // Fills a line format: %(asctime)s, %(levelname)s, %(name)s, %(message)s.
  static std::string apply(std::string_view line_format, const LogRecord& record);
  // "2025-01-31 14:05:09,042", local time.
  static std::string format_time(double created);
};

// Writes formatted records to an spdlog sink (stderr unless another is given).
class Handler {
 public:
  explicit Handler(std::shared_ptr<spdlog::sinks::sink> sink = nullptr);
  ~Handler();
  void set_formatter(std::shared_ptr<Formatter> f);
  void add_filter(std::shared_ptr<Filter> f);
  void set_level(Level level) { level_ = static_cast<int>(level); }
  void handle(LogRecord record);

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Filter>> filters_;
  int level_ = 0;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void set_level(Level level);
  void clear_level();
  std::optional<int> level() const;
  // Own level, else the nearest ancestor's, else the root's.
  int effective_level() const;
  bool is_enabled_for(Level level) const;

  // Filters on the logger itself run when a record is made on it, before the
  // record travels to the root handler.
  void add_filter(std::shared_ptr<Filter> f);

  template <class... A>
  void log(Level level, std::string_view tmpl, const A&... args) {
    if (!is_enabled_for(level)) return;
    emit(level, tmpl, {to_log_arg(args)...}, {});
  }
  template <class... A>
  void debug(std::string_view tmpl, const A&... a) { log(Level::DEBUG, tmpl, a...); }
  template <class... A>
  void info(std::string_view tmpl, const A&... a) { log(Level::INFO, tmpl, a...); }
  template <class... A>
  void warning(std::string_view tmpl, const A&... a) { log(Level::WARNING, tmpl, a...); }
  template <class... A>
  void error(std::string_view tmpl, const A&... a) { log(Level::ERROR, tmpl, a...); }
  template <class... A>
  void critical(std::string_view tmpl, const A&... a) { log(Level::CRITICAL, tmpl, a...); }
  // An error line with the exception in flight (if any) attached below it.
  template <class... A>
  void exception(std::string_view tmpl, const A&... a) {
    if (!is_enabled_for(Level::ERROR)) return;
    emit(Level::ERROR, tmpl, {to_log_arg(a)...}, current_exception_text());
  }
  // Any level number (such as 25), for callers that log at custom levels.
  void log_at(int levelno, std::string_view tmpl, std::vector<LogArg> args, std::string exc_text = {});

  static std::string current_exception_text();

 private:
  void emit(Level level, std::string_view tmpl, std::vector<LogArg> args, std::string exc_text);
  std::string name_;
  std::atomic<int> level_{-1};
  std::vector<std::shared_ptr<Filter>> filters_;
};

// The logger of that dotted name ("" or "root" is the root logger). Loggers
// live for the whole process.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// The root logger's handlers. With none, WARNING and above are written plain.
void add_root_handler(std::shared_ptr<Handler> h);
void clear_root_handlers();

// Level by name, as log_level gives it: DEBUG, INFO, WARNING/WARN, ERROR,
// CRITICAL/FATAL, NOTSET (any case); anything else is INFO.
Level parse_level(std::string_view name);

}  // namespace quillmoor::platform
