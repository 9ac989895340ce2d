// Logger hierarchy, record formatting and the colour table.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/log/color_formatter.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"

using namespace quillmoor::platform;

namespace {

// Makes one handler the root's only one and collects its lines in `out`. The sink refers to `out`,
// which is declared first so that it is destroyed after `handler`.
struct CaptureHandler {
  std::ostringstream out;
  std::shared_ptr<Handler> handler;
  explicit CaptureHandler(std::shared_ptr<Formatter> f) {
    handler = std::make_shared<Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    handler->set_formatter(std::move(f));
    clear_root_handlers();
    add_root_handler(handler);
  }
  // Drops the registry's share of the handler too, which would otherwise keep a sink writing to a
  // stream that is gone.
  ~CaptureHandler() { clear_root_handlers(); }
};

// Leaves args and exc_text empty, so message() returns `msg` as given and no trace follows the
// line.
LogRecord record(std::string name, int level, std::string msg) {
  LogRecord r;
  r.name = std::move(name);
  r.levelno = level;
  r.msg = std::move(msg);
  r.created = 1738332309.042;  // any fixed time
  return r;
}

// The first three cases fix the precedence: "Placed order" beats the logger's name, but only at
// level 20; at 30 the same text takes the level's yellow.
TEST(ColorFormatter, ColoursWholeLineByLevelAndLogger) {
  ColorFormatter f;
  auto time = Formatter::format_time(1738332309.042);
  struct Case {
    std::string name;
    int level;
    std::string msg;
    std::string colour;
  } cases[] = {
      {"app.utils", 20, "Placed order 7", ColorFormatter::BOLD_GREEN},
      {"uvicorn", 20, "Placed order 7", ColorFormatter::BOLD_GREEN},
      {"app.utils", 30, "Placed order 7", ColorFormatter::YELLOW},
      {"uvicorn.access", 20, "GET /", ColorFormatter::WHITE},
      {"app.utils", 20, "hello", ColorFormatter::CYAN},
      {"app.state", 10, "dbg", ColorFormatter::BLUE},
      {"app.state", 40, "err", ColorFormatter::RED},
      {"app.state", 50, "crit", ColorFormatter::BOLD_RED},
  };
  for (auto& c : cases) {
    auto r = record(c.name, c.level, c.msg);
    EXPECT_EQ(f.format(r), c.colour + time + " " + level_name(c.level) + " " + c.name + " " + c.msg +
                               ColorFormatter::RESET)
        << c.name << " " << c.level;
  }
  // A level outside the five: the message alone, no time, name or colour.
  EXPECT_EQ(f.format(record("app.utils", 25, "custom")), "custom");
}

// The argument is filled in before RESET, inside the colour, and the trace starts on a new line
// after it.
TEST(ColorFormatter, TraceFollowsUncolouredAfterReset) {
  ColorFormatter f;
  auto r = record("app.x", 40, "failed {}");
  r.args = {to_log_arg("why")};
  r.exc_text = "Traceback: boom";
  auto line = f.format(r);
  EXPECT_TRUE(line.ends_with(std::string("failed why") + ColorFormatter::RESET + "\nTraceback: boom")) << line;
}

// Checks the shape and not the date, which depends on the local time zone: 19 characters to the
// second, then a comma and three digits make 23.
TEST(Formatter, TimeIsLocalWithCommaMillis) {
  auto t = Formatter::format_time(0.5);
  ASSERT_EQ(t.size(), 23u);
  EXPECT_EQ(t.substr(19), ",500");
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  // The same second again: its text kept, the millis its own.
  EXPECT_EQ(Formatter::format_time(0.25), t.substr(0, 19) + ",250");
  // Another second must replace the text kept for the last one.
  EXPECT_NE(Formatter::format_time(1.5).substr(0, 19), t.substr(0, 19));
  // The millis in three digits, leading zeros kept (times exact in binary).
  EXPECT_EQ(Formatter::format_time(2.0625).substr(19), ",062");
  // The rest is 1.953125 ms, which is cut to 1 and not rounded to 2.
  EXPECT_EQ(Formatter::format_time(3.001953125).substr(19), ",001");
  EXPECT_EQ(Formatter::format_time(4.0).substr(19), ",000");
}

TEST(Logger, LevelsInheritThroughDottedNames) {
  CaptureHandler cap(std::make_shared<Formatter>());
  // The registry outlives each test, so a test that relies on the root's level sets it itself.
  root_logger().set_level(Level::INFO);
  get_logger("lvl.parent").set_level(Level::ERROR);
  // Has no level of its own and takes ERROR from "lvl.parent". "lvl.other" finds no ancestor with
  // a level and ends at the root's INFO.
  auto& child = get_logger("lvl.parent.child");
  auto& other = get_logger("lvl.other");
  child.warning("hidden");
  child.error("shown {}", 1);
  other.info("other {} {}", "x", 2.5);
  other.debug("too low");
  auto out = cap.out.str();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("ERROR lvl.parent.child shown 1"), std::string::npos);
  EXPECT_NE(out.find("INFO lvl.other other x 2.5"), std::string::npos);
  EXPECT_EQ(out.find("too low"), std::string::npos);
  // The same name gives the same object, so a kept reference and a new lookup share one level.
  EXPECT_EQ(&get_logger("lvl.other"), &other);
}

// The filter changes the record in place before it is formatted. Numbers and booleans are marked
// as no text, so "True" keeps its small letters while "abc" becomes "ABC".
TEST(Logger, FiltersSeeTextArgumentsSeparately) {
  struct Upper : Filter {
    bool filter(LogRecord& r) override {
      for (auto& a : r.args)
        if (a.is_text)
          for (auto& c : a.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return true;
    }
  };
  CaptureHandler cap(std::make_shared<Formatter>());
  // Put on the handler, so it would act on records from any logger that reach it.
  cap.handler->add_filter(std::make_shared<Upper>());
  root_logger().set_level(Level::INFO);
  get_logger("filt").info("{} {} {}", "abc", 12, true);
  EXPECT_NE(cap.out.str().find("filt ABC 12 True"), std::string::npos) << cap.out.str();
}

// A text with a NUL in it, as an argument or as an error's text, reaches the
// line whole: nothing on the way reads it as a C string.
TEST(Logger, TextsWithANulReachTheLineWhole) {
  CaptureHandler cap(std::make_shared<Formatter>());
  root_logger().set_level(Level::INFO);
  // The length must be given: built from the bare literal, the string would end at the NUL and
  // hold just "a".
  const std::string slug("a\0b-and-more", 12);
  get_logger("nul").info("slug {}", slug);
  // The NUL also has to survive inside an exception, where a plain what() read as a C string would
  // stop at it.
  const ValueError refused("Market with slug '" + slug + "' was not found.");
  get_logger("nul").info("refused: {}", error_text(refused));
  const Error failed("read " + slug);
  EXPECT_EQ(error_message(std::make_exception_ptr(failed)), "read " + slug);
  const std::string out = cap.out.str();
  // The logger's name before the text and the line end after it show that nothing was cut off.
  EXPECT_NE(out.find("nul slug " + slug + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nul refused: Market with slug '" + slug + "' was not found.\n"), std::string::npos) << out;
}

// Case does not matter, the short and alternative names map to the same levels, and an unknown or
// empty name gives INFO instead of an error.
TEST(Level, ParsesNamesAndFallsBackToInfo) {
  EXPECT_EQ(parse_level("debug"), Level::DEBUG);
  EXPECT_EQ(parse_level("WARN"), Level::WARNING);
  EXPECT_EQ(parse_level("fatal"), Level::CRITICAL);
  EXPECT_EQ(parse_level("NotSet"), Level::NOTSET);
  EXPECT_EQ(parse_level("verbose"), Level::INFO);
  EXPECT_EQ(parse_level(""), Level::INFO);
}

}  // namespace
