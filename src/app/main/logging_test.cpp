// Log set-up: redaction of records and the level limits of client loggers.
#include "app/main/main.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/log/color_formatter.hpp"

using namespace quillmoor;
using namespace quillmoor::app;

namespace {

const std::string A = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";

// The rows pin the edges of both patterns: an address needs a lower-case "x" and 40 digits, while
// a query name matches in any case, needs a leading "?" or "&", and is written back in lower case.
TEST(RedactText, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"funder " + A, "funder 0x[REDACTED]"},
      {"/positions?address=" + A, "/positions?address=[REDACTED]"},
      {"GET /x?API_KEY=abc&page=2", "GET /x?api_key=[REDACTED]&page=2"},
      {"?token=a b", "?token=[REDACTED] b"},
      {"?token=", "?token="},
      {"token=abc", "token=abc"},
      {"?user_id=7", "?user_id=7"},
      {"?api_key=abc", "?api_key=[REDACTED]"},
      {"0x" + std::string(40, 'c') + std::string(24, 'd'), "0x[REDACTED]" + std::string(24, 'd')},
      {"0X" + std::string(40, 'c'), "0X" + std::string(40, 'c')},
      {"0x" + std::string(39, 'c'), "0x" + std::string(39, 'c')},
      {std::string(40, 'c'), std::string(40, 'c')},
      {"?wallet_address=1", "?wallet_address=1"},
      {"&Secret=s3&key=k&passphrase=p", "&secret=[REDACTED]&key=[REDACTED]&passphrase=[REDACTED]"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(_redact_text(c.in), c.out) << c.in;
    // A record of the HTTP client logger passes that logger's filter and then the handler's, so a
    // second pass must change nothing. It holds because "[REDACTED]" is replaced by itself and "["
    // is no hex digit.
    EXPECT_EQ(_redact_text(_redact_text(c.in)), c.out) << "idempotent: " << c.in;
  }
}

// The sink keeps a reference to `out`, so the destructor takes the handler off the root logger
// before the stream is destroyed. The levels stay as set until the next set-up.
struct LogCapture {
  std::ostringstream out;
  LogCapture(const std::string& level) {
    setup_logging(level, std::make_shared<platform::Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
  }
  ~LogCapture() { platform::clear_root_handlers(); }
  bool has(const std::string& s) const { return out.str().find(s) != std::string::npos; }
};

TEST(SetupLogging, RedactsTemplateAndTextArgsButNotRenderedValues) {
  LogCapture cap("INFO");
  auto& log = platform::get_logger("app.test");
  log.info("{}", A);
  // The address is already part of the template here. "n" is no sensitive name, so its placeholder
  // survives the masking and 3 is filled in.
  log.info("funder " + A + " n={}", 3);
  // The argument is the vector's size, 1, so this line carries no address text.
  log.info("list {}", std::vector<std::string>{A}.size());  // a rendered value stays as rendered
  EXPECT_FALSE(cap.has(A)) << cap.out.str();
  EXPECT_TRUE(cap.has("app.test 0x[REDACTED]"));
  EXPECT_TRUE(cap.has("funder 0x[REDACTED] n=3"));
  EXPECT_TRUE(cap.has(platform::ColorFormatter::CYAN));
}

TEST(SetupLogging, LevelsOfRootAndClientLoggers) {
  {
    // The root logger lets debug through, yet the client loggers' own limits still decide for
    // their records: info is below WARNING and error is below CRITICAL.
    LogCapture cap("debug");
    platform::get_logger("app.some").debug("app debug line");
    platform::get_logger(ASYNC_HTTP_LOGGER).info("http info line");
    platform::get_logger(ASYNC_HTTP_LOGGER).warning("http warning line");
    platform::get_logger("clob_client.http_helpers").error("clob error line");
    platform::get_logger("clob_client.other").critical("clob critical line");
    EXPECT_TRUE(cap.has("app debug line"));
    EXPECT_FALSE(cap.has("http info line"));
    EXPECT_TRUE(cap.has("http warning line"));
    EXPECT_FALSE(cap.has("clob error line"));
    EXPECT_TRUE(cap.has("clob critical line"));
  }
  // "verbose" is no level name; the set-up still succeeds and the root logger then behaves as at
  // INFO.
  for (std::string level : {"verbose", ""}) {
    LogCapture cap(level);
    platform::get_logger("app.some").debug("hidden debug");
    platform::get_logger("app.some").info("shown info");
    EXPECT_FALSE(cap.has("hidden debug")) << level;
    EXPECT_TRUE(cap.has("shown info")) << level;
  }
}

TEST(SetupLogging, HttpClientRecordsAreRedactedAtTheSource) {
  LogCapture cap("INFO");
  // The query pattern takes "{}" as the value of "user", so the expected text has no "0x" before
  // the second mask.
  platform::get_logger(ASYNC_HTTP_LOGGER).warning("GET https://h/x?token=abc&user={}", A);
  EXPECT_TRUE(cap.has("?token=[REDACTED]&user=[REDACTED]")) << cap.out.str();
}

}  // namespace
