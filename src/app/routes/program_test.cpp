// The routes in the real program: started as a new user would start it, on a
// free loopback port, with every outside address at fakes on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/credentials/test_util.hpp"
#include "app/main/main.hpp"
#include "app/main/test_util.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/value/json.hpp"
#include "platform/value/regex.hpp"
#include "quillmoor_build.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using Json = platform::value::Json;
using namespace std::chrono_literals;

constexpr char HOOK_SECRET[] = "SENTINEL-hook-secret";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program, its console in a file; killed at the end.
class RunningProgram {
 public:
  RunningProgram(const fs::path& dir, const std::map<std::string, std::string>& env,
                 const std::string& console = "console.txt")
      : console_(dir / console) {
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = QUILLMOOR_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The test's folder is the program's working folder too: the stores it
    // opens by a relative path (the strategies') land there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The address of the dashboard line once it is printed; "" after 20 s.
  std::string wait_for_base_url() const {
    const std::string prefix = "Open the dashboard in your browser: http://127.0.0.1:";
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      const std::string text = read_file(console_);
      if (auto at = text.find(prefix); at != std::string::npos)
        return "http://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + at + prefix.size()));
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  std::string console() const { return read_file(console_); }
  pid_t pid() const { return pid_; }
  // Its exit status once it has ended by itself; -1 when it still runs after 20 s.
  int wait_exit() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  // Stops it as Ctrl+C does (its stores write what they hold); its exit status.
  int stop() {
    int status = -1;
    if (pid_ > 0 && ::kill(pid_, SIGINT) == 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path console_;
  pid_t pid_ = -1;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return platform::value::parse_json(body); }
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    outside.route("GET", "/releases/latest", platform::testing::FakeResponse::json(R"({"detail": "none"})", 404));
    outside.route("GET", "/markets", platform::testing::FakeResponse::json(R"([{"slug": "m", "question": "Will m?",
        "outcomes": ["Yes", "No"], "clobTokenIds": ["m-1", "m-2"], "outcomePrices": ["0.4", "0.6"]}])"));
    feeds.set_echo(false);
    env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", dir.path().string()},
        {"QUILLMOOR_USER_DATA_DIR", (dir.path() / "userdata").string()},
        {"QUILLMOOR_ENV_FILE", (dir.path() / "settings.env").string()},
        {"STATE_PATH", (dir.path() / "data" / "state.json").string()},
        {"TRADING_HISTORY_PATH", (dir.path() / "data" / "trading_history.json").string()},
        {"HOST", "127.0.0.1"},
        {"PORT", "0"},
        {"LOG_LEVEL", "WARNING"},
        {"ALERT_SECRET", HOOK_SECRET},
        {"ZIVA_API_PASSPHRASE", "SENTINEL-passphrase"},
        {"ZIVA_HOST", clob.url() + "/"},
        {"ZIVA_META_HOST", outside.url("")},
        {"ZIVA_DATA_HOST", outside.url("")},
        {"ZIVA_RELAYER_HOST", outside.url("")},
        {"PUSD_RPC_ENDPOINTS", outside.url("")},
        {"RELEASE_FEED_URL", outside.url("/releases/latest")},
        {"OPENROUTER_BASE_URL", outside.url("")},
        {"TELEGRAM_API_BASE_URL", outside.url("")},
        {"NEWS_AGGREGATOR_BASE_URL", outside.url("")},
        {"ZIVA_WS_HOST", feeds.url("/ws/market")},
    };
    env.insert(extra_env.begin(), extra_env.end());
    program = std::make_unique<RunningProgram>(dir.path(), env);
    base = program->wait_for_base_url();
    ASSERT_FALSE(base.empty()) << program->console();
    // The first run wrote the management key into the settings file.
    const std::string settings_text = read_file(dir.path() / "settings.env");
    const std::string name = "MANAGEMENT_API_KEY=";
    const auto at = settings_text.find(name);
    ASSERT_NE(at, std::string::npos) << settings_text;
    key = settings_text.substr(at + name.size(), settings_text.find('\n', at) - at - name.size());
  }

  // Removes `folder` while the program may be writing a file into it.
  static void remove_under_the_program(const fs::path& folder) {
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::remove_all(folder, ec);
      if (!fs::exists(folder)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << folder << " could not be removed: " << ec.message();
  }

  // Starts the program again on the same folders, once it has stopped (with
  // its first environment, or `environment`).
  void start_again() { start_again(env); }
  void start_again(const std::map<std::string, std::string>& environment) {
    program = std::make_unique<RunningProgram>(dir.path(), environment);
    base = program->wait_for_base_url();
    ASSERT_FALSE(base.empty()) << program->console();
  }

  Answer send(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = base + path;
    for (auto& [k, v] : headers) request.headers.add(k, v);
    if (body) request.body = *body;
    request.with_timeout(20.0);
    auto response = client.request_sync(std::move(request));
    return {response.status, response.body, response.header("content-type").value_or("")};
  }
  Answer keyed(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return send(method, path, std::move(body), {{"X-API-Key", key}});
  }
  // Whether /status tells within 10 s that state is saved (`wanted`) or
  // that it cannot be.
  bool state_save_ok(bool wanted) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (keyed("GET", "/status").json()["state_save"]["ok"] == wanted) return true;
    return false;
  }
  // The value at `path` of the stored runtime meta (data/state.runtime.json)
  // once `done` holds for it, or its last value after 10 s.
  Json stored_runtime_value(const Json::json_pointer& path, const std::function<bool(const Json&)>& done) {
    Json value;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      const std::string text = read_file(dir.path() / "data" / "state.runtime.json");
      if (text.empty()) continue;
      value = platform::value::parse_json(text).value(path, Json());
      if (done(value)) break;
    }
    return value;
  }

  platform::testing::ScratchDir dir;
  // More of the program's environment, set before SetUp runs.
  std::map<std::string, std::string> extra_env;
  // The environment the program was started with.
  std::map<std::string, std::string> env;
  platform::testing::FakeHttpServer outside;
  platform::testing::FakeWebSocketServer feeds;
  clob_client::testing::FakeClob clob;
  std::unique_ptr<RunningProgram> program;
  net::HttpClient client;
  std::string base;
  std::string key;
};

TEST_F(Program, OpenRoutesTheManagementKeyAndTheWebhookSecret) {
  EXPECT_EQ(send("GET", "/healthz").body, R"({"status":"ok"})");
  const Answer page = send("GET", "/dashboard");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Quillmoor Dashboard</title>"), std::string::npos);

  const Json config = send("GET", "/app-config").json();
  EXPECT_EQ(config["paper_trading"], true);
  EXPECT_TRUE(config["release_feed_error"].is_string());
  EXPECT_EQ(config["release_download_url"], outside.url("/download/latest") + "?platform=windows");
  send("GET", "/app-config");
  std::size_t feed_requests = 0;
  for (const auto& r : outside.requests()) feed_requests += r.path == "/releases/latest";
  EXPECT_EQ(feed_requests, 1u);

  EXPECT_EQ(send("GET", "/api/docs").json().size(), 12u);
  EXPECT_EQ(send("GET", "/api/docs/faq").status, 200);
  EXPECT_EQ(send("GET", "/api/docs/FAQ").body, R"({"detail":"Unknown document: FAQ"})");

  // The key from the settings file opens the dashboard's routes; nothing else does.
  const Answer portfolio = keyed("GET", "/portfolio-status");
  ASSERT_EQ(portfolio.status, 200) << portfolio.body;
  for (const char* k : {"available_balance_usdc", "total_position_size", "net_worth"})
    EXPECT_TRUE(portfolio.json().contains(k)) << k;
  EXPECT_EQ(send("GET", "/portfolio-status").status, 401);
  std::string other_case = key;
  for (auto& c : other_case)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      break;
    }
  EXPECT_EQ(send("GET", "/portfolio-status", std::nullopt, {{"X-API-Key", other_case}}).status, 401);
  // The strategy runner's status.
  const Answer status = keyed("GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  ASSERT_TRUE(status.json().contains("strategy"));
  EXPECT_EQ(status.json()["strategy"].size(), 112u);

  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  EXPECT_EQ(send("POST", "/alerts/quillmoor", "{}", secret).body, R"({"detail":"Either alert or raw_text is required."})");
  EXPECT_EQ(send("POST", "/alerts/quillmoor", "{}", {{"x-alert-secret", "sentinel-hook-secret"}}).status, 401);
  EXPECT_EQ(send("POST", "/alerts/quillmoor", R"({"alert": 5})").status, 422);
  const Answer close = keyed("POST", "/positions/close", R"({"market_slug": "x"})");
  EXPECT_EQ(close.body, R"({"detail":"No open position found for x (Yes) to close."})");
  EXPECT_EQ(keyed("POST", "/positions/close", R"({"outcome": "No"})").status, 422);
  EXPECT_EQ(keyed("GET", "/trading-history").body, "[]");

  for (const char* path : {"/runtime-config", "/dashboard-snapshot", "/wallet-credentials/status",
                           "/telegram-credentials/status", "/app-config", "/portfolio-status"}) {
    const Answer a = keyed("GET", path);
    EXPECT_EQ(a.body.find("SENTINEL"), std::string::npos) << path;
    EXPECT_EQ(a.body.find(key), std::string::npos) << path;
  }
  const Json config_keys = keyed("GET", "/runtime-config").json();
  for (const auto& [k, v] : config_keys.items()) EXPECT_FALSE(is_secret_config_key(k)) << k;
}

TEST_F(Program, RuntimeConfigChangesAreCheckedWholeThenStoredAndApplied) {
  const Json before = keyed("GET", "/runtime-config").json();
  const Answer comma = keyed("POST", "/runtime-config", R"({"copy_order_usd_size": "12,5"})");
  EXPECT_EQ(comma.status, 400);
  EXPECT_EQ(comma.body, R"({"detail":"copy_order_usd_size: '12,5' is not a number"})");
  const Answer low = keyed("POST", "/runtime-config", R"({"hard_take_profit_enabled": true, "hard_take_profit_price": 0.5})");
  EXPECT_EQ(low.status, 400);
  EXPECT_EQ(low.json()["detail"],
            "hard_take_profit_price (0.5) must be between 0.8 and 0.99 for meaningful profit taking (represents "
            "80%-99% probability).");
  // A value that makes no sense for its key is refused naming it.
  const struct {
    const char* body;
    const char* detail;
  } refused[] = {
      {R"({"trailing_stop_close_pct": 150})", "trailing_stop_close_pct: 150.0 must be greater than 0 and less than 100"},
      {R"({"cooldown_seconds": false})", "cooldown_seconds: False is not a whole number"},
      {R"({"ai_confluence_mode": "enforced"})", "ai_confluence_mode: 'enforced' is not one of 'log_only', 'enforce'"},
      {R"({"tracked_wallets_manual": ["0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
       R"(tracked_wallets_manual: item 1 ('0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa') is not a wallet address ("0x" and )"
       "40 hexadecimal digits)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    const Answer a = keyed("POST", "/runtime-config", r.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["detail"], r.detail);
  }
  EXPECT_EQ(keyed("GET", "/runtime-config").json(), before);

  const Answer changed = keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 12.5})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["ok"], true);
  EXPECT_EQ(changed.json()["strategy"]["copy_order_usd_size"], 12.5);
  EXPECT_EQ(keyed("GET", "/runtime-config").json()["copy_order_usd_size"], 12.5);
  EXPECT_EQ(stored_runtime_value(Json::json_pointer("/runtime_config/copy_order_usd_size"),
                                 [](const Json& v) { return v == 12.5; }),
            12.5);
}

// A setting that no run-time change sets comes from the environment or the
// settings file at every start, whatever copy the stored configuration holds,
// and the configuration route shows the value in force; the keys a change
// sets keep their stored values.
TEST_F(Program, EachSettingComesFromOnePlaceAndTheConfigurationShowsWhatRuns) {
  const auto telegram = [this](const char* chats) {
    const Json body = {{"telegram_bot_token", "123456:SENTINEL-bot-token"}, {"telegram_allowed_chat_ids", chats}};
    return keyed("POST", "/telegram-credentials", platform::value::dump_json(body));
  };
  ASSERT_EQ(telegram("111,222").status, 200);
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"default_usd_size": 2.5, "cooldown_seconds": 90})").status, 200);
  // The stored copy now holds the chats, the poll interval, the log level, the
  // port and the feed as they were.
  const Json copied = stored_runtime_value(Json::json_pointer("/runtime_config/default_usd_size"),
                                           [](const Json& v) { return v == 2.5; });
  ASSERT_EQ(copied, 2.5);
  // The owner narrows the allowed chats: the route shows the list in force at once.
  ASSERT_EQ(telegram("111").status, 200);
  EXPECT_EQ(keyed("GET", "/runtime-config").json()["telegram_allowed_chat_ids"], Json::array({"111"}));

  // New settings-file lines for keys no change sets, and a start.
  std::map<std::string, std::string> next = env;
  for (const char* key : {"LOG_LEVEL", "RELEASE_FEED_URL"}) next.erase(key);
  std::ofstream(dir.path() / "settings.env", std::ios::app)
      << "TELEGRAM_POLL_INTERVAL_SECONDS=2\nLOG_LEVEL=ERROR\nRELEASE_FEED_URL=" << outside.url("/releases/next")
      << "\nCOOLDOWN_SECONDS=30\n";
  outside.route("GET", "/releases/next", platform::testing::FakeResponse::json(R"({"detail": "none"})", 404));
  ASSERT_EQ(program->stop(), 130) << program->console();
  start_again(next);

  const Json config = keyed("GET", "/runtime-config").json();
  EXPECT_EQ(config["telegram_poll_interval_seconds"], 2.0);
  EXPECT_EQ(config["log_level"], "ERROR");
  EXPECT_EQ(config["release_feed_url"], outside.url("/releases/next"));
  EXPECT_EQ(config["port"], std::stoi(base.substr(base.rfind(':') + 1)));
  EXPECT_EQ(config["telegram_allowed_chat_ids"], Json::array({"111"}));
  const Json status = keyed("GET", "/telegram-credentials/status").json();
  EXPECT_EQ(status["chat_ids"], Json::array({"111"})) << status;
  // The keys a change sets keep their stored values over the settings file.
  EXPECT_EQ(config["default_usd_size"], 2.5);
  EXPECT_EQ(config["cooldown_seconds"], 90);
  // /app-config asks the feed the settings file names.
  send("GET", "/app-config");
  std::size_t asked = 0;
  for (const auto& r : outside.requests()) asked += r.path == "/releases/next";
  EXPECT_EQ(asked, 1u);
}

TEST_F(Program, SavedWalletDerivesApiCredentialsAndSubscribesTheUserFeed) {
  const Answer status = keyed("GET", "/wallet-credentials/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json().size(), 9u);
  EXPECT_EQ(clob.count("POST", clob_client::endpoints::CREATE_API_KEY), 0u);

  const Answer saved = keyed("POST", "/wallet-credentials",
                             platform::value::dump_json(Json{{"ziva_private_key", credentials_testing::KEY},
                                                             {"ziva_funder", credentials_testing::FUNDER}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, std::string(R"({"ok":true,"wallet":")") + credentials_testing::FUNDER + R"(","generated":true})");
  EXPECT_EQ(clob.count("POST", clob_client::endpoints::CREATE_API_KEY), 1u);
  for (const auto& r : clob.requests()) EXPECT_EQ(r.status, 200) << r.target;

  const std::string api_key = clob.issue_creds(credentials_testing::ADDRESS).api_key.get();
  bool subscribed = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !subscribed && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    for (const auto& message : feeds.received())
      subscribed |= message.find(R"("apiKey": ")" + api_key + "\"") != std::string::npos;
  EXPECT_TRUE(subscribed);
  const auto targets = feeds.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ws/user"), 1);

  EXPECT_EQ(keyed("POST", "/telegram-credentials",
                  R"({"telegram_bot_token": " t ", "telegram_allowed_chat_ids": " 1, ,-100 "})")
                .body,
            R"({"ok":true})");
  EXPECT_EQ(keyed("GET", "/telegram-credentials/status").json()["chat_ids"], Json::array({"1", "-100"}));
}

// A start with stored credentials and no key file makes no key, says that the
// file is missing, and the statuses show no token instead of "connected".
TEST_F(Program, ALostKeyFileIsNotMadeAnewAndTheStatusesSaySo) {
  ASSERT_EQ(keyed("POST", "/wallet-credentials",
                  platform::value::dump_json(Json{{"ziva_private_key", credentials_testing::KEY},
                                                  {"ziva_funder", credentials_testing::FUNDER}}))
                .status,
            200);
  ASSERT_EQ(keyed("POST", "/telegram-credentials", R"({"telegram_bot_token": "1:SENTINEL-t"})").status, 200);
  const fs::path key_file = dir.path() / "userdata" / "credentials.key";
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(program->stop(), 130);
  fs::remove(key_file);

  start_again();
  const std::string missing = "The credentials key file " + key_file.string() +
                              " is missing: the stored credentials cannot be read until it is put back.";
  for (const char* name : {"ZIVA_PRIVATE_KEY", "TELEGRAM_BOT_TOKEN"})
    EXPECT_NE(program->console().find(std::string("Failed to decrypt ") + name + " from state.json: " + missing),
              std::string::npos)
        << program->console();
  EXPECT_EQ(keyed("GET", "/telegram-credentials/status").json(),
            (Json{{"has_saved", true},
                  {"has_token", false},
                  {"chat_ids", Json::array()},
                  {"connected", false},
                  {"error", "The stored Telegram bot token cannot be read: " + missing}}));
  const Json wallet = keyed("GET", "/wallet-credentials/status").json();
  EXPECT_EQ(wallet["connected"], false);
  EXPECT_EQ(wallet["error"], "The stored wallet private key cannot be read: " + missing);
  EXPECT_FALSE(fs::exists(key_file));
}

// Every route that stores a credential refuses with 503 naming the key file,
// whatever is wrong with it, and changes nothing: no 500, no traceback.
TEST_F(Program, AKeyFileThatCannotBeUsedIsA503NamingItOnEveryRouteThatStoresACredential) {
  // Stored tokens in two records, so that every save leaves one beside it
  // that only this key file can read.
  ASSERT_EQ(keyed("POST", "/telegram-credentials",
                  R"({"telegram_bot_token": "1:SENTINEL-t", "telegram_allowed_chat_ids": "111"})")
                .status,
            200);
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"ai_openrouter_api_key": "sk-or-SENTINEL"})").status, 200);
  const fs::path key_file = dir.path() / "userdata" / "credentials.key";
  const std::string good_key = read_file(key_file);
  ASSERT_EQ(good_key.size(), 45u);
  const auto put = [&](const std::string& text) {
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::vector<std::pair<const char*, std::string>> routes = {
      {"/wallet-credentials", platform::value::dump_json(Json{{"ziva_private_key", credentials_testing::KEY},
                                                              {"ziva_funder", credentials_testing::FUNDER}})},
      {"/telegram-credentials", R"({"telegram_bot_token": "2:SENTINEL-u", "telegram_allowed_chat_ids": "222"})"},
      {"/runtime-config", R"({"ai_openrouter_api_key": "sk-or-other", "copy_order_usd_size": 7})"},
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing while stored tokens need it", [&] { fs::remove(key_file); },
       "missing, while stored credentials were encrypted with its key: put it back, or clear them first"},
      {"a folder", [&] { fs::create_directories(key_file / "inside"); }, "not a regular file"},
      {"2,000 bytes", [&] { put(good_key + std::string(2000 - good_key.size(), ' ')); },
       "too large to hold a key (more than 1024 bytes)"},
      {"a link to nothing", [&] { fs::create_symlink(dir.path() / "gone.key", key_file); },
       "a symbolic link to a file that does not exist"},
      {"no key inside", [&] { put("not a key\n"); },
       "it holds no key: Fernet key must be 32 url-safe base64-encoded bytes."},
  };
  const Json config_before = keyed("GET", "/runtime-config").json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key_file);
    c.arrange();
    for (const auto& [path, body] : routes) {
      SCOPED_TRACE(path);
      const Answer refused = keyed("POST", path, body);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.json(), (Json{{"detail", "Credentials cannot be saved: " + key_file.string() + ": " + c.cause}}))
          << refused.body;
    }
    fs::remove_all(key_file);
    put(good_key);
  }
  // Nothing changed: the stored token, its chats, the key and the settings.
  const Json telegram = keyed("GET", "/telegram-credentials/status").json();
  EXPECT_EQ(telegram["chat_ids"], Json::array({"111"}));
  EXPECT_EQ(telegram["connected"], true);
  EXPECT_EQ(keyed("GET", "/wallet-credentials/status").json()["has_saved"], false);
  EXPECT_EQ(keyed("GET", "/runtime-config").json(), config_before);
  const std::string console = program->console();
  EXPECT_EQ(console.find("Unhandled error"), std::string::npos) << console;
  EXPECT_EQ(console.find("Traceback"), std::string::npos) << console;
}

TEST_F(Program, WebhookAlertsFillOnPaperAndTheDashboardClosesThem) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  const Answer bought =
      send("POST", "/alerts/quillmoor", R"({"alert": {"market_slug": "m", "outcome": "Yes", "usd_size": 2}})", secret);
  ASSERT_EQ(bought.status, 200) << bought.body;
  EXPECT_EQ(bought.json().size(), 4u);
  EXPECT_EQ(bought.json()["accepted"], true);
  const Answer parsed = send("POST", "/alerts/quillmoor", R"({"raw_text": "side: no\nmarket: m\nusd: 1"})", secret);
  EXPECT_EQ(parsed.json()["accepted"], true) << parsed.body;

  // The dashboard sells the "webhook" position whole, at the book's bid; it
  // shows in the history.
  clob.set_answer("GET", clob_client::endpoints::GET_ORDER_BOOK,
                  Json{{"bids", Json::array({{{"price", "0.35"}, {"size", "100"}}})}, {"asks", Json::array()}});
  const Answer closed = keyed("POST", "/positions/close", R"({"market_slug": "m"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["ok"], true);
  EXPECT_EQ(closed.json()["result"]["accepted"], true) << closed.body;
  const Json history = keyed("GET", "/trading-history").json();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].size(), 9u);
  EXPECT_EQ(history[0]["slug"], "m");
  EXPECT_EQ(history[0]["outcome"], "YES");
  EXPECT_EQ(history[0]["realizedPnl"], -0.25);  // 5 shares bought at 0.4, sold at 0.35

  // What stays open is the "telegram" buy, in the state files once written.
  // An earlier write holds the "webhook" buy alone: wait for the last one.
  Json positions = stored_runtime_value(Json::json_pointer("/paper_trading/positions"), [](const Json& v) {
    return v.size() == 1 && v.contains("m:NO");
  });
  ASSERT_EQ(positions.size(), 1u) << positions;
  EXPECT_EQ(positions["m:NO"]["source"], "telegram");
}

// One program per data folder: a second start on it stops at once with 1,
// naming the folder and the first one's process, and the first one's trades
// are all on disk after its stop.
TEST_F(Program, ASecondStartOnTheDataFolderStopsAndTheFirstKeepsItsTrades) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  const Answer bought =
      send("POST", "/alerts/quillmoor", R"({"alert": {"market_slug": "m", "outcome": "Yes", "usd_size": 2}})", secret);
  ASSERT_EQ(bought.json()["accepted"], true) << bought.body;
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 7})").status, 200);

  RunningProgram second(dir.path(), env, "second-console.txt");
  EXPECT_EQ(second.wait_exit(), 1) << second.console();
  EXPECT_EQ(second.console(), "Loaded .env from " + (dir.path() / "settings.env").string() +
                                  "\nThe data folder " + (dir.path() / "data").string() + " is in use by process " +
                                  std::to_string(program->pid()) +
                                  " (another Quillmoor program); this start stops before reading or writing any state.\n");
  // The first one runs on, and its buy after the refused start is kept too.
  const Answer again =
      send("POST", "/alerts/quillmoor", R"({"alert": {"market_slug": "m", "outcome": "No", "usd_size": 1}})", secret);
  ASSERT_EQ(again.json()["accepted"], true) << again.body;

  ASSERT_EQ(program->stop(), 130);
  const Json runtime = platform::value::parse_json(read_file(dir.path() / "data" / "state.runtime.json"));
  EXPECT_EQ(runtime["runtime_config"]["copy_order_usd_size"], 7.0);
  const Json positions = runtime["paper_trading"]["positions"];
  EXPECT_TRUE(positions.contains("m:YES") && positions.contains("m:NO")) << positions;
  const Json decisions = platform::value::parse_json(read_file(dir.path() / "data" / "state.decision_logs.json"));
  ASSERT_EQ(decisions["decision_log"].size(), 2u) << decisions;
  EXPECT_EQ(decisions["decision_log"][0]["action"], "open");
  EXPECT_EQ(decisions["decision_log"][1]["action"], "open");

  // Once the first one has ended, the folder is free for the next start.
  RunningProgram next(dir.path(), env, "next-console.txt");
  EXPECT_FALSE(next.wait_for_base_url().empty()) << next.console();
}

// A hand-edited file never costs a position unnamed nor a 500 later. Edited
// while the program is stopped: a paper position too large for the
// arithmetic done on it, one whose size is not finite, and a copy-store list
// that is text. At the next start each is set aside alone with one warning
// naming the file and the record, the files as they were are kept beside
// them, the neighbour position loads, the market of the set-aside position
// buys again, and reading the configuration says nothing more. An account
// that is a list is kept aside the same way at the start after.
TEST_F(Program, HandEditedRecordsAreSetAsideAloneAndNeverCostABuy) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  auto buy = [&](const std::string& outcome, const std::string& signal) {
    return send("POST", "/alerts/quillmoor",
                R"({"alert": {"market_slug": "m", "outcome": ")" + outcome + R"(", "usd_size": 2, "source_id": ")" +
                    signal + R"("}})",
                secret);
  };
  ASSERT_EQ(buy("Yes", "first").json()["accepted"], true);
  ASSERT_EQ(buy("No", "first").json()["accepted"], true);
  ASSERT_EQ(program->stop(), 130);

  const fs::path data = dir.path() / "data";
  const fs::path runtime_file = data / "state.runtime.json";
  const fs::path copy_file = data / "copy_trading_state.json";
  const auto write = [](const fs::path& file, const Json& value) {
    std::ofstream(file, std::ios::trunc) << platform::value::dump_json(value, platform::value::DumpOptions::indented(4));
  };
  Json runtime = platform::value::parse_json(read_file(runtime_file));
  Json& positions = runtime["paper_trading"]["positions"];
  ASSERT_TRUE(positions.contains("m:YES") && positions.contains("m:NO")) << positions;
  positions["m:YES"]["size"] = 1e308;
  positions["n:YES"] = positions["m:NO"];
  positions["n:YES"]["size"] = std::nan("");
  write(runtime_file, runtime);
  const std::string edited_runtime = read_file(runtime_file);
  Json copy = platform::value::parse_json(read_file(copy_file));
  copy["meta"]["tracked_wallets_auto"] = "x";
  write(copy_file, copy);
  const std::string edited_copy = read_file(copy_file);

  start_again();
  // The lines of the console that end with `message`, as warnings of the state.
  const auto warned = [&](const std::string& message) {
    std::size_t n = 0;
    std::istringstream lines(program->console());
    for (std::string line; std::getline(lines, line);)
      if (line.find(" WARNING app.state ") != std::string::npos &&
          (line.ends_with(" " + message) || line.ends_with(" " + message + "\x1b[0m")))
        ++n;
    return n;
  };
  const std::string aside = "; the file as it was is kept beside it before its next write";
  EXPECT_EQ(warned("State file " + runtime_file.string() +
                   ": set aside paper position 'm:YES': its size 1e+308 is out of range (0, or 1e-06 to "
                   "1000000000000000.0)" + aside),
            1u)
      << program->console();
  EXPECT_EQ(warned("State file " + runtime_file.string() +
                   ": set aside paper position 'n:YES': its size is no finite number (null)" + aside),
            1u);
  EXPECT_EQ(warned("State file " + fs::path("data/copy_trading_state.json").string() +
                   ": set aside tracked_wallets_auto: it is text, not a list" + aside),
            1u);

  // The neighbour loads; the market of the position set aside buys again.
  const Answer bought = buy("Yes", "again");
  ASSERT_EQ(bought.status, 200) << bought.body << program->console();
  EXPECT_EQ(bought.json()["accepted"], true) << bought.body;
  const Json stored = stored_runtime_value(Json::json_pointer("/paper_trading/positions"), [](const Json& v) {
    return v.size() == 2 && v.contains("m:YES") && v.contains("m:NO");
  });
  EXPECT_TRUE(stored.size() == 2 && stored.contains("m:NO") && !stored.contains("n:YES")) << stored;
  EXPECT_EQ(stored["m:YES"]["size"], 5.0);  // $2 at 0.4, a new position
  for (int read = 0; read < 2; ++read) ASSERT_EQ(keyed("GET", "/runtime-config").status, 200);
  EXPECT_EQ(program->console().find("Error loading copy trading wallets"), std::string::npos) << program->console();

  // Each file as it was, beside it.
  const auto kept_aside = [&](const fs::path& file) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt-"))
        texts.push_back(read_file(entry.path()));
    return texts;
  };
  EXPECT_EQ(kept_aside(runtime_file), std::vector<std::string>{edited_runtime});
  EXPECT_EQ(kept_aside(copy_file), std::vector<std::string>{edited_copy});

  ASSERT_EQ(program->stop(), 130);
  runtime = platform::value::parse_json(read_file(runtime_file));
  runtime["paper_trading"] = Json::array();
  write(runtime_file, runtime);
  const std::string listed = read_file(runtime_file);
  start_again();
  EXPECT_EQ(warned("State file " + runtime_file.string() + ": set aside paper_trading: it is a list, not an object" +
                   aside),
            1u)
      << program->console();
  EXPECT_EQ(stored_runtime_value(Json::json_pointer("/paper_trading"), [](const Json& v) { return v.is_object(); }),
            Json::object());
  const auto copies = kept_aside(runtime_file);
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_NE(std::find(copies.begin(), copies.end(), listed), copies.end());
}

// A second program stops before it has written anything, naming the folder
// it would share with the first and the first one's process, whatever its
// paths and whatever became of the lock file: the lock is the folders'
// own, and it covers every folder the program writes, the strategies' data/
// of the working folder and the user data folder (the settings file, the key
// file) among them. The settings file with Windows line ends is not
// rewritten, no user data folder of its own is made, and the first one's
// files are its own.
TEST_F(Program, ASecondProgramWritesNothingWhateverItsPathsOrTheLockFile) {
  const std::string wallet = "0x" + std::string(40, 'a');
  ASSERT_EQ(keyed("POST", "/runtime-config/add-tracked-wallet", R"({"wallet": ")" + wallet + R"("})").status, 200);
  const fs::path data = dir.path() / "data";
  const fs::path settings_file = dir.path() / "settings.env";
  std::string crlf;
  for (const auto& line : _split_settings_lines(read_file(settings_file))) crlf += line + "\r\n";
  std::ofstream(settings_file, std::ios::binary | std::ios::trunc) << crlf;
  auto inode_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const ino_t settings_inode = inode_of(settings_file);
  fs::create_directory(dir.path() / "build");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::map<std::string, std::string> changes;  // "" removes the variable
    fs::path workdir;
    fs::path named;
  };
  const std::string own_user_data = (dir.path() / "userdata-b").string();
  const Case cases[] = {
      {"the lock file renamed", [&] { fs::rename(data / "state.lock", data / "state.lock.old"); },
       {{"QUILLMOOR_USER_DATA_DIR", own_user_data}}, dir.path(), data},
      {"the lock file removed", [&] { fs::remove(data / "state.lock.old"); },
       {{"QUILLMOOR_USER_DATA_DIR", own_user_data}}, dir.path(), data},
      {"its own STATE_PATH and history in the same working folder", [] {},
       {{"STATE_PATH", (dir.path() / "b" / "state.json").string()},
        {"TRADING_HISTORY_PATH", (dir.path() / "b" / "trading_history.json").string()},
        {"QUILLMOOR_USER_DATA_DIR", own_user_data}},
       dir.path(), data},
      {"another state file name in the same folder", [] {},
       {{"STATE_PATH", (data / "other.json").string()}, {"QUILLMOOR_USER_DATA_DIR", own_user_data}}, dir.path(), data},
      // Its state in build/data, its settings file and key file the first one's.
      {"run from build/", [] {}, {{"STATE_PATH", ""}, {"TRADING_HISTORY_PATH", ""}}, dir.path() / "build",
       dir.path() / "userdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::map<std::string, std::string> second_env = env;
    for (const auto& [name, value] : c.changes)
      if (value.empty())
        second_env.erase(name);
      else
        second_env[name] = value;
    RunningProgram second(c.workdir, second_env, "second-console.txt");
    EXPECT_EQ(second.wait_exit(), 1) << second.console();
    EXPECT_EQ(second.console(), "Loaded .env from " + settings_file.string() + "\nThe data folder " + c.named.string() +
                                    " is in use by process " + std::to_string(program->pid()) +
                                    " (another Quillmoor program); this start stops before reading or writing any "
                                    "state.\n");
    EXPECT_EQ(read_file(settings_file), crlf);
    EXPECT_EQ(inode_of(settings_file), settings_inode);
    for (const fs::path& unmade : {fs::path(own_user_data), dir.path() / "b", dir.path() / "build" / "data"})
      EXPECT_FALSE(fs::exists(unmade)) << unmade;
    EXPECT_FALSE(fs::exists(data / "other.json"));
  }

  // The first one runs on, and what it keeps is its own.
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 6})").status, 200);
  ASSERT_EQ(program->stop(), 130);
  const Json runtime = platform::value::parse_json(read_file(data / "state.runtime.json"));
  EXPECT_EQ(runtime["runtime_config"]["copy_order_usd_size"], 6.0);
  EXPECT_EQ(platform::value::parse_json(read_file(data / "copy_trading_state.json"))["meta"]["tracked_wallets_manual"],
            Json::array({wallet}));
}

// The data folder swapped for a file under the running program, as a user
// whose disk went meets it, then mended, then a stop and a start: each change
// answered 503 changed nothing, whether its own write was the first to fail
// or a failure was known before it; the one answered 200 is what the start
// finds.
TEST_F(Program, WhatAChangeWasAnsweredIsWhatTheNextStartFinds) {
  const fs::path data = dir.path() / "data";
  auto swap_for_a_file = [&] {
    remove_under_the_program(data);
    std::ofstream(data) << "not a folder";
  };
  auto mend = [&] {
    fs::remove(data);
    fs::create_directory(data);
    return state_save_ok(true);
  };
  auto config = [&] { return keyed("GET", "/runtime-config").json(); };
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 2})").status, 200);

  // The first write after the folder went is the change's own.
  swap_for_a_file();
  const Answer size = keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 0.75})");
  EXPECT_EQ(size.status, 503) << size.body;
  EXPECT_TRUE(size.json()["detail"].get<std::string>().starts_with("State cannot be saved: ")) << size.body;
  EXPECT_EQ(config()["copy_order_usd_size"], 2.0);
  ASSERT_TRUE(mend());

  // The same with a credential: one rule for every change.
  swap_for_a_file();
  const Answer credential = keyed("POST", "/runtime-config", R"({"ai_openrouter_api_key": "sk-or-v1-abc"})");
  EXPECT_EQ(credential.status, 503) << credential.body;
  EXPECT_EQ(config()["ai_openrouter_api_key_configured"], false);
  // A failure known: the lists and the monitor are refused as well.
  for (const char* path : {"/runtime-config/clear-tracked-wallets", "/whale-monitor/clear"})
    EXPECT_EQ(keyed("POST", path).status, 503) << path;
  EXPECT_EQ(keyed("POST", "/whale-monitor/delete", R"({"wallet": "0xabc"})").status, 503);
  const Answer telegram = keyed("POST", "/telegram-credentials", R"({"telegram_bot_token": "123:SECRET-bot"})");
  EXPECT_EQ(telegram.status, 503) << telegram.body;
  ASSERT_TRUE(mend());

  EXPECT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 3})").status, 200);
  program.reset();  // killed: nothing more is written
  start_again();
  const Json after = config();
  EXPECT_EQ(after["copy_order_usd_size"], 3.0);
  EXPECT_EQ(after["ai_openrouter_api_key_configured"], false);
  EXPECT_EQ(keyed("GET", "/telegram-credentials/status").json()["has_token"], false);
}

// The data folder removed under the running program and made again, a change
// made meanwhile: every file comes back, not only the changed one, and the
// status is ok only once they have. After a kill (no final save) and a
// restart, the signal already bought is not bought again, and the manual
// wallet list, the position and the change are there. The folder made again
// is the first program's: a second one is refused on it.
TEST_F(Program, ADataFolderThatComesBackGetsAllItsFilesBack) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  const std::string alert = R"({"alert": {"market_slug": "m", "outcome": "Yes", "usd_size": 2}})";
  ASSERT_EQ(send("POST", "/alerts/quillmoor", alert, secret).json()["accepted"], true);
  const std::string wallet = "0x" + std::string(40, 'b');
  ASSERT_EQ(keyed("POST", "/runtime-config/add-tracked-wallet", R"({"wallet": ")" + wallet + R"("})").status, 200);
  const fs::path data = dir.path() / "data";
  auto on_disk = [&](const char* file) {
    const std::string text = read_file(data / file);
    return text.empty() ? Json() : platform::value::parse_json(text);
  };
  auto everything_on_disk = [&] {
    return on_disk("state.timestamps.json").size() == 1 &&
           on_disk("state.runtime.json")["paper_trading"]["positions"].contains("m:YES") &&
           on_disk("state.decision_logs.json")["decision_log"].size() == 1 &&
           on_disk("copy_trading_state.json")["meta"]["tracked_wallets_manual"] == Json::array({wallet});
  };
  bool written = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !written && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    written = everything_on_disk();
  ASSERT_TRUE(written);

  const Json size_before = keyed("GET", "/runtime-config").json()["copy_order_usd_size"];
  remove_under_the_program(data);
  // The first write after the folder went is this change's own: it fails, so
  // the change is answered 503 and put back.
  const Answer not_kept = keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 4})");
  EXPECT_EQ(not_kept.status, 503) << not_kept.body;
  EXPECT_EQ(keyed("GET", "/runtime-config").json()["copy_order_usd_size"], size_before);
  ASSERT_TRUE(state_save_ok(false));
  fs::create_directory(data);
  ASSERT_TRUE(state_save_ok(true));
  EXPECT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 4})").status, 200);
  EXPECT_TRUE(everything_on_disk());
  EXPECT_EQ(on_disk("state.runtime.json")["runtime_config"]["copy_order_usd_size"], 4.0);

  RunningProgram second(dir.path(), env, "second-console.txt");
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.console().find("The data folder " + data.string() + " is in use by process " +
                                  std::to_string(program->pid())),
            std::string::npos)
      << second.console();

  program.reset();  // killed: nothing more is written
  start_again();
  const Json again = send("POST", "/alerts/quillmoor", alert, secret).json();
  EXPECT_EQ(again["accepted"], false) << again;
  EXPECT_EQ(again["reason"], "Skipped duplicate signal.");
  EXPECT_EQ(keyed("GET", "/runtime-config").json()["copy_order_usd_size"], 4.0);
  EXPECT_EQ(on_disk("copy_trading_state.json")["meta"]["tracked_wallets_manual"], Json::array({wallet}));
  const Json positions = on_disk("state.runtime.json")["paper_trading"]["positions"];
  EXPECT_EQ(positions.size(), 1u) << positions;
}

// A write that fails is never answered as done: while the data folder cannot
// be written (here it is moved away and a file stands in its place, which
// stops writes of every user, root too), a new buy is refused naming the
// failure, a change of the runtime configuration answers 503 and the status
// shows the failing file; a sell still runs. Writable again, both go through.
TEST_F(Program, WhileTheStateCannotBeWrittenBuysAndChangesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  auto alert = [&](const std::string& outcome) {
    return send("POST", "/alerts/quillmoor",
                R"({"alert": {"market_slug": "m", "outcome": ")" + outcome + R"(", "usd_size": 2}})", secret);
  };
  ASSERT_EQ(alert("Yes").json()["accepted"], true);
  auto state_save = [&] { return keyed("GET", "/status").json()["state_save"]; };
  ASSERT_EQ(state_save()["ok"], true);

  const fs::path data = dir.path() / "data";
  const fs::path away = dir.path() / "data-away";
  // The folder and a file trade places in one step, so that every write from
  // now on finds a file where its folder was (never a moment with neither).
  std::ofstream(away) << "not a folder";
  auto swap = [&] { ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE), 0); };
  swap();
  // A change, so that a write is made (the buy's own may still be under way,
  // and then this change is refused already).
  keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 4})");
  Json shown;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    shown = state_save();
    if (shown["ok"] == false) break;
  }
  ASSERT_EQ(shown["ok"], false) << shown;
  const Json failing = shown["failures"][0];
  EXPECT_EQ(fs::path(failing["file"].get<std::string>()).parent_path(), data);
  EXPECT_EQ(failing["error"].get<std::string>().rfind("[Errno 20] Not a directory: '", 0), 0u) << failing;
  EXPECT_TRUE(failing["since"].is_number());

  const Answer refused_buy = alert("No");
  EXPECT_EQ(refused_buy.json()["accepted"], false);
  const std::string reason = refused_buy.json()["reason"];
  EXPECT_EQ(reason.rfind("State cannot be saved: " + data.string() + "/", 0), 0u) << reason;
  const Answer refused_change = keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 5})");
  EXPECT_EQ(refused_change.status, 503);
  EXPECT_EQ(refused_change.json()["detail"].get<std::string>().rfind("State cannot be saved: " + data.string() + "/", 0),
            0u)
      << refused_change.body;
  EXPECT_EQ(keyed("GET", "/dashboard-snapshot").json()["status"]["state_save"]["ok"], false);
  // A sell runs: the dashboard closes the paper position.
  clob.set_answer("GET", clob_client::endpoints::GET_ORDER_BOOK,
                  Json{{"bids", Json::array({{{"price", "0.35"}, {"size", "100"}}})}, {"asks", Json::array()}});
  const Answer closed = keyed("POST", "/positions/close", R"({"market_slug": "m"})");
  EXPECT_EQ(closed.json()["result"]["accepted"], true) << closed.body;

  swap();
  fs::remove(away);
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    shown = state_save();
    if (shown["ok"] == true) break;
  }
  EXPECT_EQ(shown, (Json{{"ok", true}, {"failures", Json::array()}}));
  EXPECT_EQ(alert("No").json()["accepted"], true);
  EXPECT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 5})").status, 200);
  EXPECT_EQ(stored_runtime_value(Json::json_pointer("/runtime_config/copy_order_usd_size"),
                                 [](const Json& v) { return v == 5.0; }),
            5.0);
}

// A new user switches the model vote on through the environment, with a
// model-routing service whose five models all vote skip.
class VoteProgram : public Program {
 protected:
  void SetUp() override {
    extra_env = {{"AI_CONFLUENCE_ENABLED", "true"},
                 {"AI_CONFLUENCE_MODE", "enforce"},
                 {"AI_CONFLUENCE_MODELS", "m/a,m/b,m/c,m/d,m/e"},
                 {"AI_OPENROUTER_API_KEY", "SENTINEL-openrouter-key"}};
    Json skip = platform::value::parse_json(R"({"used_unprovided_facts": false, "action": "skip",
      "confidence": 0.8, "risk_level": "high", "risk_flags": ["thin_book"], "position_size_multiplier": 0.0,
      "reason": "The order book and the market read contradict the YES side at the current price.",
      "contract_mapping": "pass", "data_sufficiency": "sufficient", "market_alignment": "contradict",
      "execution_quality": "pass", "evidence_quality": "high"})");
    const Json message = {{"role", "assistant"}, {"content", platform::value::dump_json(skip)}};
    outside.route("POST", "/api/v1/chat/completions",
                  platform::testing::FakeResponse::json(platform::value::dump_json(
                      Json{{"choices", Json::array({Json{{"message", message}}})}})));
    outside.route("GET", "/api/v1/models",
                  platform::testing::FakeResponse::json(
                      R"({"data":[{"id":"m/a"},{"id":"m/b"},{"id":"m/c"},{"id":"m/d"},{"id":"m/e"}]})"));
    outside.route("GET", "/api/v1/credits", platform::testing::FakeResponse::json(R"({"total_credits": 12.5})"));
    Program::SetUp();
  }
};

TEST_F(VoteProgram, EnforcedSkipBlocksTheBuyAndIsShownAndStored) {
  const std::vector<std::pair<std::string, std::string>> secret = {{"X-Alert-Secret", HOOK_SECRET}};
  const std::string alert = R"({"alert": {"market_slug": "m", "outcome": "Yes", "usd_size": 2}})";
  const Answer bought = send("POST", "/alerts/quillmoor", alert, secret);
  ASSERT_EQ(bought.status, 200) << bought.body;
  EXPECT_EQ(bought.json()["accepted"], false);
  EXPECT_EQ(bought.json()["reason"], "AI confluence skip: skip_quorum");

  const Answer status = keyed("GET", "/ai-confluence/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = status.json();
  ASSERT_TRUE(s["last_result"].is_object()) << status.body;
  EXPECT_EQ(s["last_result"]["reason"], "AI confluence skip: skip_quorum");
  ASSERT_EQ(s["recent_decisions"].size(), 1u);
  EXPECT_EQ(s["recent_decisions"][0]["timestamp"], s["last_result"]["timestamp"]);
  EXPECT_EQ(s["api_connection"]["message"], "OpenRouter key verified. Credits: 12.5");

  // The decision is on disk in the vote's own file.
  Json stored;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    const std::string text = read_file(dir.path() / "data" / "state.ai_confluence.json");
    if (text.empty()) continue;
    stored = platform::value::parse_json(text).value("/ai_confluence_decisions"_json_pointer, Json());
    if (stored.is_array()) break;
  }
  ASSERT_TRUE(stored.is_array()) << read_file(dir.path() / "data" / "state.ai_confluence.json");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["reason"], "AI confluence skip: skip_quorum");

  // The test route asks the models again and records nothing.
  const Answer tested = keyed("POST", "/ai-confluence/test", alert);
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["ai_confluence"]["blocked"], true);
  EXPECT_EQ(tested.json()["probe"]["uses_runtime_config_override"], false);
  EXPECT_EQ(keyed("GET", "/ai-confluence/status").json()["recent_decisions"].size(), 1u);
}

// A first start in a fresh folder, under the most open umask and a stingy
// one: the data folder and the user data folder are their owner's alone
// (0700), and so is every file written in them (0600): the state files, the
// key, the model catalog's cache and the model health.
class FreshFolderProgram : public VoteProgram, public ::testing::WithParamInterface<mode_t> {
 protected:
  void SetUp() override {
    platform::testing::UmaskGuard umask(GetParam());  // the program inherits it
    VoteProgram::SetUp();
  }
};

TEST_P(FreshFolderProgram, DataFoldersAndEveryFileInThemAreTheOwnersAlone) {
  const fs::path data = dir.path() / "data", user_data = dir.path() / "userdata";
  ASSERT_EQ(keyed("POST", "/telegram-credentials", R"({"telegram_bot_token": "1:SENTINEL-t"})").status, 200);
  ASSERT_EQ(keyed("POST", "/runtime-config", R"({"copy_order_usd_size": 12.5})").status, 200);
  const Answer voted = send("POST", "/alerts/quillmoor", R"({"alert": {"market_slug": "m", "outcome": "Yes"}})",
                            {{"X-Alert-Secret", HOOK_SECRET}});
  ASSERT_EQ(voted.status, 200) << voted.body;
  const std::vector<fs::path> expected = {data / "state.json", data / "state.runtime.json",
                                          data / "openrouter_models_catalog.json", user_data / "credentials.key",
                                          user_data / "ai_model_health.json"};
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline &&
       !std::all_of(expected.begin(), expected.end(), [](const fs::path& p) { return fs::exists(p); });)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(program->stop(), 130);

  const auto mode_of = [](const fs::path& p) {
    std::ostringstream octal;
    octal << std::oct << static_cast<unsigned>(fs::symlink_status(p).permissions());
    return octal.str();
  };
  for (const fs::path& p : expected) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& folder : {data, user_data}) {
    EXPECT_EQ(mode_of(folder), "700") << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? "700" : "600") << entry.path();
  }
  EXPECT_EQ(mode_of(dir.path() / "settings.env"), "600");
}

INSTANTIATE_TEST_SUITE_P(Umask, FreshFolderProgram, ::testing::Values(mode_t{0}, mode_t{0277}));

// The Telegram bot of the running program, set up in the settings file as a
// new user would, against a fake Bot API.
class TelegramProgram : public Program {
 protected:
  static constexpr char TOKEN[] = "777:SENTINEL-telegram-token";
  static std::string bot(const std::string& method) {
    std::string path = "/bot";
    path.append(TOKEN).append("/").append(method);
    return path;
  }

  void SetUp() override {
    using platform::testing::FakeResponse;
    outside.route("POST", bot("setMyCommands"), FakeResponse::json(R"({"ok": true, "result": true})"));
    outside.route("POST", bot("sendMessage"), FakeResponse::json(R"({"ok": true})"));
    auto message = [](int id, const std::string& text) {
      return Json{{"update_id", id}, {"message", {{"chat", {{"id", 42}}}, {"text", text}}}};
    };
    const Json commands = {{"ok", true}, {"result", {message(1, "/help"), message(2, "/balance"), message(3, "/status")}}};
    outside.route("GET", bot("getUpdates"), {{"timeout", "25"}, {"offset", "0"}},
                  FakeResponse::json(platform::value::dump_json(commands)));
    outside.route("GET", bot("getUpdates"), {{"timeout", "25"}, {"offset", "4"}}, FakeResponse::hold());
    outside.route("GET", bot("getUpdates"), {{"timeout", "25"}, {"offset", "5"}}, FakeResponse::hold());
    std::ofstream(dir.path() / "settings.env")
        << "DRY_RUN=true\nMANAGEMENT_API_KEY=telegram-program-key\nTELEGRAM_BOT_TOKEN=" << TOKEN
        << "\nTELEGRAM_ALLOWED_CHAT_IDS=42\n";
    Program::SetUp();
  }

  // The texts sent to chat 42, once there are `n`; what there is after 20 s.
  std::vector<std::string> sent_to_chat(std::size_t n) {
    std::vector<std::string> texts;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      texts.clear();
      for (const auto& r : outside.requests()) {
        if (r.path != bot("sendMessage")) continue;
        const Json body = platform::value::parse_json(r.body);
        EXPECT_EQ(body["chat_id"], "42");
        texts.push_back(body["text"]);
      }
      if (texts.size() >= n) break;
    }
    return texts;
  }
};

TEST_F(TelegramProgram, AnAllowedChatCommandsTheBotAndItsAlertBecomesAPaperPosition) {
  std::vector<std::string> replies = sent_to_chat(3);
  ASSERT_EQ(replies.size(), 3u) << program->console();
  std::sort(replies.begin(), replies.end());  // the three commands run side by side
  EXPECT_EQ(replies[0], "Available balance: $100.0000");
  EXPECT_EQ(replies[1], "Bot Status\nMode: PAPER\nCopy: OFF\nWhale: OFF\nMonitor: OFF\nTelegram: OFF\n"
                        "Open Positions: 0 copy | 0 whale");
  EXPECT_EQ(replies[2].substr(0, replies[2].find('\n')), "Commands:");

  // A BUY alert from the chat, in the next batch.
  ASSERT_TRUE(outside.wait_for_held(1));
  outside.release(outside.held().front(),
                  platform::testing::FakeResponse::json(
                      R"({"ok": true, "result": [{"update_id": 4, "message": {"chat": {"id": 42},
                          "text": "side: no\nmarket: m\nusd: 2"}}]})"));
  const std::vector<std::string> all = sent_to_chat(4);
  ASSERT_EQ(all.size(), 4u) << program->console();
  EXPECT_EQ(all[3].substr(0, all[3].find("\nSource: telegram\n")), "Position OPEN (PAPER)");

  // The snapshot is cached for 2 s after "/balance" read it.
  Answer portfolio;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    portfolio = keyed("GET", "/portfolio-status");
    if (portfolio.status != 200 || portfolio.json()["total_open_positions"] != 0) break;
  }
  ASSERT_EQ(portfolio.status, 200) << portfolio.body;
  const Json snapshot = portfolio.json();
  EXPECT_EQ(snapshot["available_balance_usdc"], 98.0) << portfolio.body;
  ASSERT_EQ(snapshot["manual_positions"].size(), 1u) << portfolio.body;
  EXPECT_EQ(snapshot["manual_positions"][0]["slug"], "m");
  EXPECT_EQ(snapshot["manual_positions"][0]["outcome"], "NO");
  EXPECT_EQ(snapshot["manual_positions"][0]["initial_value"], 2.0);
  EXPECT_EQ(keyed("GET", "/runtime-config").json()["telegram_notify_signals"], false);
  // The token never reaches the console.
  EXPECT_EQ(program->console().find("SENTINEL-telegram-token"), std::string::npos);
}

// While the data folder cannot be written, no road changes a setting or a
// credential: a Telegram command answers that the change cannot be saved,
// and the credential routes answer 503; after a restart the trading mode,
// the allowed chats and the wallet are the ones the program last answered
// done, and the allowed chat still commands the bot.
TEST_F(TelegramProgram, WhileTheStateCannotBeWrittenNoCommandOrCredentialRouteChangesAnything) {
  ASSERT_EQ(sent_to_chat(3).size(), 3u) << program->console();
  auto state_save = [&] { return keyed("GET", "/status").json()["state_save"]; };
  auto wait_for_state_save = [&](bool ok) {
    Json shown;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      shown = state_save();
      if (shown["ok"] == ok) break;
    }
    return shown;
  };
  const fs::path data = dir.path() / "data";
  const fs::path away = dir.path() / "data-away";
  std::ofstream(away) << "not a folder";
  auto swap = [&] { ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE), 0); };
  swap();
  keyed("POST", "/runtime-config", R"({"cooldown_seconds": 61})");  // a write, which fails
  ASSERT_EQ(wait_for_state_save(false)["ok"], false);
  const std::string refused = "State cannot be saved: " + data.string() + "/";

  ASSERT_TRUE(outside.wait_for_held(1));
  outside.release(outside.held().front(),
                  platform::testing::FakeResponse::json(
                      R"({"ok": true, "result": [{"update_id": 4, "message": {"chat": {"id": 42}, "text": "/mode live"}},
                          {"update_id": 5, "message": {"chat": {"id": 42}, "text": "/copy_size 25"}}]})"));
  std::vector<std::string> replies = sent_to_chat(5);
  ASSERT_EQ(replies.size(), 5u) << program->console();
  for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(replies[i].rfind("Not changed: " + refused, 0), 0u) << replies[i];

  const Answer chats = keyed("POST", "/telegram-credentials",
                             platform::value::dump_json(Json{{"telegram_bot_token", TOKEN},
                                                             {"telegram_allowed_chat_ids", ""}}));
  EXPECT_EQ(chats.status, 503);
  EXPECT_EQ(chats.json()["detail"].get<std::string>().rfind(refused, 0), 0u) << chats.body;
  const Answer wallet = keyed("POST", "/wallet-credentials",
                              platform::value::dump_json(Json{{"ziva_private_key", credentials_testing::KEY},
                                                              {"ziva_funder", credentials_testing::FUNDER}}));
  EXPECT_EQ(wallet.status, 503);
  EXPECT_EQ(wallet.json()["detail"].get<std::string>().rfind(refused, 0), 0u) << wallet.body;
  // Nothing changed in the running program either.
  const Json config = keyed("GET", "/runtime-config").json();
  EXPECT_EQ(config["dry_run"], true);
  EXPECT_EQ(config["copy_order_usd_size"], 1.0);
  EXPECT_EQ(keyed("GET", "/telegram-credentials/status").json()["chat_ids"], Json::array({"42"}));
  EXPECT_EQ(keyed("GET", "/wallet-credentials/status").json()["has_saved"], false);

  swap();
  fs::remove(away);
  ASSERT_EQ(wait_for_state_save(true)["ok"], true);
  ASSERT_EQ(program->stop(), 130) << program->console();
  start_again();
  const Json after = keyed("GET", "/runtime-config").json();
  EXPECT_EQ(after["dry_run"], true);
  EXPECT_EQ(after["copy_order_usd_size"], 1.0);
  EXPECT_EQ(keyed("GET", "/telegram-credentials/status").json()["chat_ids"], Json::array({"42"}));
  EXPECT_EQ(keyed("GET", "/wallet-credentials/status").json()["has_saved"], false);
  // The bot answers the allowed chat's commands again from the start of its updates.
  EXPECT_EQ(sent_to_chat(8).size(), 8u) << program->console();
}

// The README's calls, run as written in its order against a fresh start, every
// outside service offline: each answers as the README says. The test's folder
// stands in for the source folder (its data/ is the data folder); a stand-in
// for curl sends the README's address to the port the program bound and keeps
// each call's status and answer.
class ReadmeCalls : public ::testing::Test {
 protected:
  struct Block {
    std::string text;
    bool assigns_only = true;  // every line sets a shell variable
  };
  // The README's ```sh blocks, in order.
  static std::vector<Block> shell_blocks() {
    const std::string readme = read_file(fs::path(QUILLMOOR_SOURCE_ROOT) / "README.md");
    std::vector<Block> blocks;
    const std::string open = "```sh\n";
    for (auto at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
      at += open.size();
      const auto end = readme.find("\n```", at);
      Block block{readme.substr(at, end - at + 1)};
      static const platform::value::Regex assignment("[A-Za-z_][A-Za-z0-9_]*=\\S.*");
      std::istringstream lines(block.text);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !assignment.fullmatch(line)) block.assigns_only = false;
      blocks.push_back(std::move(block));
      at = end;
    }
    return blocks;
  }
  // The first curl on PATH.
  static std::string real_curl() {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
      if (::access((fs::path(dir) / "curl").c_str(), X_OK) == 0) return (fs::path(dir) / "curl").string();
    return "";
  }
  void start() {
    program = std::make_unique<RunningProgram>(dir.path(), env);
    const std::string base = program->wait_for_base_url();
    ASSERT_FALSE(base.empty()) << program->console();
    address = base.substr(std::string("http://").size());
  }
  // Runs one block in a shell of its own from the test's folder, after the
  // blocks that only set variables; a `read -p` prompt is answered from
  // `answers`. The shell's exit status.
  int run(const std::string& prelude, const Block& block) {
    std::string input;
    static const platform::value::Regex prompt("read -r?s?p '([^']*)'");
    for (const auto& m : prompt.find_all(block.text)) input += answers.at(m.group(1)) + "\n";
    std::ofstream(dir.path() / "block.sh") << prelude << block.text;
    std::ofstream(dir.path() / "block.in") << input;
    const std::string command = "cd '" + dir.path().string() + "' && PATH='" + (dir.path() / "bin").string() +
                                ":'\"$PATH\" CALLS='" + (dir.path() / "calls").string() + "' PROGRAM_ADDRESS='" +
                                address + "' REAL_CURL='" + curl + "' bash block.sh < block.in > block.out 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  platform::testing::ScratchDir dir;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> answers = {
      {"Wallet private key: ", main_test_util::WALLET_KEY},
      {"Funder address: ", main_test_util::WALLET_ADDRESS},
      {"Bot token: ", "123456:SENTINEL-bot-token"},
  };
  std::unique_ptr<RunningProgram> program;
  std::string address;
  std::string curl = real_curl();
};

TEST_F(ReadmeCalls, EveryCallAnswersAsTheReadmeSays) {
  ASSERT_FALSE(curl.empty()) << "curl is not installed (scripts/setup installs it)";
  const std::string offline = "127.0.0.1:" + std::to_string(platform::testing::closed_port());
  env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", dir.path().string()},
      {"QUILLMOOR_USER_DATA_DIR", (dir.path() / "data").string()},
      {"PORT", "0"},
      {"LOG_LEVEL", "WARNING"},
  };
  for (const char* key : {"ZIVA_HOST", "ZIVA_META_HOST", "ZIVA_DATA_HOST", "ZIVA_RELAYER_HOST", "PUSD_RPC_ENDPOINTS",
                          "OPENROUTER_BASE_URL", "TELEGRAM_API_BASE_URL", "NEWS_AGGREGATOR_BASE_URL"})
    env[key] = "http://" + offline;
  env["RELEASE_FEED_URL"] = "http://" + offline + "/releases/latest";
  env["ZIVA_WS_HOST"] = "ws://" + offline + "/ws/market";

  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "calls");
  std::ofstream(dir.path() / "bin" / "curl") << R"(#!/bin/bash
n=$(($(cat "$CALLS/count" 2>/dev/null || echo 0) + 1))
echo "$n" > "$CALLS/count"
args=()
for a in "$@"; do args+=("${a//127.0.0.1:5000/$PROGRAM_ADDRESS}"); done
printf '%s\n' "$*" > "$CALLS/$n.call"
exec "$REAL_CURL" -o "$CALLS/$n.body" -w '%{http_code}' "${args[@]}" > "$CALLS/$n.status"
)";
  fs::permissions(dir.path() / "bin" / "curl", fs::perms::owner_all);

  start();
  std::string prelude;
  for (const Block& block : shell_blocks()) {
    SCOPED_TRACE(block.text);
    ASSERT_EQ(run(prelude, block), 0) << read_file(dir.path() / "block.out");
    if (block.assigns_only) prelude += block.text;
    // The README restarts the program after each change of the settings file.
    if (block.text.find(">> data/.env") != std::string::npos) {
      EXPECT_EQ(program->stop(), 130);
      start();
    }
  }

  // What the README says each call answers, in its order.
  struct Expected {
    std::string call;  // a part of the call as written
    int status;
    std::vector<std::string> answer;  // parts of the answer
  };
  const std::string funder = main_test_util::WALLET_ADDRESS;
  const std::vector<Expected> expected = {
      {"/healthz", 200, {R"({"status":"ok"})"}},
      {"/status", 200, {R"("dry_run":true)"}},
      {"/portfolio-status", 200, {R"("available_balance_usdc":100.0)"}},
      {"/trading-history", 200, {"[]"}},
      {"/runtime-config", 200, {R"("default_usd_size":1.0)"}},
      {R"({"default_usd_size": 2})", 200, {R"({"ok":true,"strategy":{)"}},
      {R"({"risk_monitor_interval_seconds": 0})", 400,
       {R"({"detail":"risk_monitor_interval_seconds: 0.0 must be greater than 0 and at most 3600"})"}},
      {R"("hard_stop_loss_enabled": true)", 200, {R"("hard_stop_loss_enabled":true)", R"("hard_take_profit_price":0.95)"}},
      {"/alerts/quillmoor", 400,
       {R"({"detail":"Market with slug 'will-it-rain-in-paris-tomorrow' was not found on Razezozide."})"}},
      {"/positions/close", 400,
       {R"({"detail":"No open position found for will-it-rain-in-paris-tomorrow (YES) to close."})"}},
      {"/wallet-credentials", 200, {R"({"ok":true,"wallet":")" + funder + R"(","generated":false})"}},
      {"/wallet-credentials/status", 200, {R"("has_private_key":true)", funder}},
      {"/telegram-credentials", 200, {R"({"ok":true})"}},
      {"/telegram-credentials/status", 200, {R"("has_token":true)", R"("chat_ids":["12345678"])"}},
      {R"({"dry_run": false})", 200, {R"("dry_run":false)"}},
      {"/app-config", 200, {R"("paper_trading":false)", R"("live_missing_required_keys":[])"}},
      {R"({"dry_run": true})", 200, {R"("dry_run":true)"}},
  };
  const fs::path calls = dir.path() / "calls";
  ASSERT_EQ(std::atoi(read_file(calls / "count").c_str()), static_cast<int>(expected.size()))
      << "The README's calls changed: say here what each answers.";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string call = read_file(calls / (n + ".call"));
    const std::string body = read_file(calls / (n + ".body"));
    SCOPED_TRACE(call);
    EXPECT_NE(call.find(expected[i].call), std::string::npos);
    EXPECT_EQ(std::atoi(read_file(calls / (n + ".status")).c_str()), expected[i].status) << body;
    for (const std::string& part : expected[i].answer) EXPECT_NE(body.find(part), std::string::npos) << body;
  }
  // The secrets typed at the prompts reach no log line.
  for (const std::string secret : {main_test_util::WALLET_KEY, "SENTINEL-bot-token"})
    EXPECT_EQ(program->console().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace quillmoor::app
