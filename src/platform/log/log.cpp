/*
 * Carries a log call from a named logger to the root handlers. A call that passes the logger's
 * effective level becomes a LogRecord, runs through the logger's own filters and is then given to
 * each root handler, which applies its level and filters, formats the line and writes it to its
 * sink. Loggers and handlers live in one Registry under a mutex, which is held for lookups and not
 * while handlers run. Levels are atomics, read without that lock.
 */
#include "platform/log/log.hpp"

#include <fmt/args.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/value/number.hpp"
#include "platform/error.hpp"

namespace quillmoor::platform {

std::string level_name(int levelno) {
  switch (levelno) {
    case 0: return "NOTSET";
    case 10: return "DEBUG";
    case 20: return "INFO";
    case 30: return "WARNING";
    case 40: return "ERROR";
    case 50: return "CRITICAL";
    default: return fmt::format("Level {}", levelno);
  }
}

LogArg to_log_arg(std::string_view s) { return LogArg{true, std::string(s)}; }
LogArg to_log_arg(bool b) { return LogArg{false, b ? "True" : "False"}; }
LogArg to_log_arg(double d) { return LogArg{false, value::format_number(d)}; }

std::string LogRecord::message() const {
  // Without arguments the template is not parsed, so braces in a plain message come out as
  // written.
  if (args.empty()) return msg;
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& a : args) store.push_back(std::cref(a.text));  // the texts outlive the formatting
  try {
    return fmt::vformat(msg, store);
  } catch (const fmt::format_error&) {
    // A template that does not fit its arguments still shows everything.
    std::string out = msg;
    // For example "a {} {}" with the one argument "x" gives "a {} {} x".
    for (auto& a : args) out += " " + a.text;
    return out;
  }
}

std::string Formatter::format_time(double created) {
  std::time_t secs = static_cast<std::time_t>(created);
  // Cut off, not rounded: 2.0625 gives 62. Rounding up could reach 1000, which has no place in
  // three digits.
  int millis = static_cast<int>((created - static_cast<double>(secs)) * 1000.0);
  // The cast to whole seconds cuts toward zero, so a time before the epoch can leave a negative
  // rest: -0.5 gives -500, shown as 000.
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  // The second's text is made once per second and thread: records come in bursts.
  thread_local std::time_t last_secs = -1;
  thread_local char buf[32] = {};
  if (secs != last_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) buf[0] = '\0';
    last_secs = secs;
  }
  std::string text(buf);
  const char digits[] = {',', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10)};
  text.append(digits, sizeof digits);
  return text;
}

// Walks the format once and copies what is no placeholder. Inserted text goes to `out` and is not
// scanned again, so a message that holds "%(name)s" keeps it. Each step of `i` is the length of
// the placeholder just matched.
std::string Formatter::apply(std::string_view line_format, const LogRecord& r) {
  std::string out;
  out.reserve(line_format.size() + r.msg.size() + 48);
  std::size_t i = 0;
  while (i < line_format.size()) {
    auto rest = line_format.substr(i);
    if (rest.starts_with("%(asctime)s")) {
      out += format_time(r.created);
      i += 11;
    } else if (rest.starts_with("%(levelname)s")) {
      out += r.levelname();
      i += 13;
    } else if (rest.starts_with("%(name)s")) {
      out += r.name;
      i += 8;
    } else if (rest.starts_with("%(message)s")) {
      out += r.message();
      i += 11;
    } else {
      out += line_format[i++];
    }
  }
  return out;
}

std::string Formatter::format(const LogRecord& r) const {
  std::string line = apply("%(asctime)s %(levelname)s %(name)s %(message)s", r);
  if (!r.exc_text.empty()) line += "\n" + r.exc_text;
  return line;
}

Handler::Handler(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
  if (!sink_) sink_ = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // The line arrives fully formatted, so spdlog must add no time or level of its own.
  sink_->set_pattern("%v");
  formatter_ = std::make_shared<Formatter>();
}

Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<Formatter> f) { formatter_ = std::move(f); }
void Handler::add_filter(std::shared_ptr<Filter> f) { filters_.push_back(std::move(f)); }

// Takes its own copy of the record, so what these filters change stays out of the other handlers'
// lines. Filters run in the order they were added, each seeing the changes of those before it.
void Handler::handle(LogRecord record) {
  if (record.levelno < level_) return;
  for (auto& f : filters_)
    if (!f->filter(record)) return;
  std::string line = formatter_->format(record);
  // Holds views of record.name and `line`, which must both live until the sink has written. The
  // fixed level does not show, as the pattern prints the text alone.
  spdlog::details::log_msg m(spdlog::string_view_t(record.name), spdlog::level::info,
                             spdlog::string_view_t(line));
  sink_->log(m);
  sink_->flush();
}

namespace {

// `mu` guards `loggers` and `handlers`. The root logger stands outside the map, so it is reached
// without the lock. Each Logger is held by pointer and not removed, which keeps the references
// from get_logger valid.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"root"};
  std::vector<std::shared_ptr<Handler>> handlers;
  Registry() { root.set_level(Level::WARNING); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

}  // namespace

Logger& root_logger() { return registry().root; }

Logger& get_logger(std::string_view name) {
  auto& reg = registry();
  if (name.empty() || name == "root") return reg.root;
  std::lock_guard lk(reg.mu);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  // Ancestors are not created along with it: asking for "a.b" makes no "a". One made later still
  // counts, since effective_level looks ancestors up by name on each call.
  auto [ins, _] = reg.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name)));
  return *ins->second;
}

void add_root_handler(std::shared_ptr<Handler> h) {
  std::lock_guard lk(registry().mu);
  registry().handlers.push_back(std::move(h));
}

void clear_root_handlers() {
  std::lock_guard lk(registry().mu);
  registry().handlers.clear();
}

void Logger::set_level(Level level) { level_.store(static_cast<int>(level)); }
// -1 marks a level that was not set, as distinct from NOTSET, which is 0.
void Logger::clear_level() { level_.store(-1); }
std::optional<int> Logger::level() const {
  int l = level_.load();
  if (l < 0) return std::nullopt;
  return l;
}

int Logger::effective_level() const {
  int own = level_.load();
  // 0 on a named logger means inherit, just as unset does; on the root it stands and lets all
  // levels of 0 and above through.
  if (own > 0 || (own == 0 && this == &root_logger())) return own;
  auto& reg = registry();
  if (this != &reg.root) {
    std::string n = name_;
    std::lock_guard lk(reg.mu);
    // From "a.b.c" this tries "a.b", then "a". It reads level_ directly because the mutex is held
    // and not recursive: calling effective_level or get_logger here could lock it twice.
    for (auto pos = n.rfind('.'); pos != std::string::npos; pos = n.rfind('.')) {
      n.resize(pos);
      auto it = reg.loggers.find(n);
      if (it != reg.loggers.end()) {
        int l = it->second->level_.load();
        if (l > 0) return l;
      }
    }
  }
  int r = reg.root.level_.load();
  return r < 0 ? 0 : r;
}

bool Logger::is_enabled_for(Level level) const { return static_cast<int>(level) >= effective_level(); }

void Logger::add_filter(std::shared_ptr<Filter> f) { filters_.push_back(std::move(f)); }

// Gives a text only while an exception is being handled, so it belongs inside a catch block;
// elsewhere it is empty. Rethrowing is how the exception's type is reached.
std::string Logger::current_exception_text() {
  auto e = std::current_exception();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("Traceback: {}", platform::error_text(ex));
  } catch (...) {
    return "Traceback: unknown error";
  }
}

void Logger::emit(Level level, std::string_view tmpl, std::vector<LogArg> args, std::string exc_text) {
  log_at(static_cast<int>(level), tmpl, std::move(args), std::move(exc_text));
}

void Logger::log_at(int levelno, std::string_view tmpl, std::vector<LogArg> args, std::string exc_text) {
  // Checked here as well because callers may come straight to log_at, past the test in log().
  if (levelno < effective_level()) return;
  // The time is taken once, so all handlers show the same one.
  LogRecord rec{name_, levelno, std::string(tmpl), std::move(args), clock().time(), std::move(exc_text)};
  for (auto& f : filters_)
    if (!f->filter(rec)) return;
  // A copy, so the lock is free while handlers write, and a handler may itself look up a logger.
  // The shared pointers keep the handlers alive if clear_root_handlers runs meanwhile.
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lk(registry().mu);
    handlers = registry().handlers;
  }
  if (handlers.empty()) {
    // No handler configured yet: warnings and errors still reach stderr.
    if (levelno >= static_cast<int>(Level::WARNING)) {
      const std::string line = rec.message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return;
  }
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    // The last handler can take the record itself; those before it need copies, since each may
    // change its own.
    if (i + 1 == handlers.size())
      handlers[i]->handle(std::move(rec));
    else
      handlers[i]->handle(rec);
  }
}

Level parse_level(std::string_view name) {
  std::string up;
  // Shifts ASCII letters only, so the result does not depend on the locale.
  for (char c : name) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (up == "DEBUG") return Level::DEBUG;
  if (up == "INFO") return Level::INFO;
  if (up == "WARNING" || up == "WARN") return Level::WARNING;
  if (up == "ERROR") return Level::ERROR;
  if (up == "CRITICAL" || up == "FATAL") return Level::CRITICAL;
  if (up == "NOTSET") return Level::NOTSET;
  return Level::INFO;
}

}  // namespace quillmoor::platform
