// The real program, started as a child process in a scratch folder with
// every outside address at fake peers on 127.0.0.1: first-run settings, the
// listening address, the stop signals and their exit codes, a port already
// taken, the clean-up of the stored runtime configuration, the credential
// derivation and the user feed, Ctrl+C at a terminal, and the worker child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/dependencies.hpp"
#include "app/main/test_util.hpp"
#include "app/state/state.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/loop.hpp"
#include "platform/net/http_client.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/testing/fake_ws_server.hpp"
#include "platform/value/json.hpp"
#include "quillmoor_build.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using platform::value::Json;
using namespace std::chrono_literals;

using main_test_util::WALLET_ADDRESS;
using main_test_util::WALLET_KEY;
constexpr char STOP_LINE[] = "Stop signal received. Stopping the full bot process tree...";
constexpr char CTRL_C_LINE[] = "Ctrl+C received. Stopping the full bot process tree...";

// A listening socket on 127.0.0.1; its port is free for others once closed.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A port for the program to listen on. It is taken below the kernel's
// ephemeral range: every fake peer of the tests running alongside binds port
// 0 and gets one from that range, and one of them could take a port between
// this check and the program's own bind.
std::uint16_t free_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000, span = std::max(1000, low - first);
  std::random_device seed;
  std::mt19937 pick(seed());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return static_cast<std::uint16_t>(port);
  }
  Listener l;
  return l.port;
}

// Whether a connection to `ip`:`port` is accepted.
bool accepts(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sends `request` on a new connection to 127.0.0.1:`port`, ends the sending
// side and answers the status and body of what comes back before the close.
// One request to the address `address` (an IPv4 or IPv6 address literal).
std::pair<int, std::string> http_exchange_at(const std::string& address, std::uint16_t port,
                                             const std::string& request) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto blank = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || blank == std::string::npos) return {0, answer};
  return {std::atoi(answer.c_str() + 9), answer.substr(blank + 4)};
}

std::pair<int, std::string> http_exchange(std::uint16_t port, const std::string& request) {
  return http_exchange_at("127.0.0.1", port, request);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text[close + 2] != 'Z';
}

// The fake peers every start points at: one HTTP peer for every outside
// HTTP service (it answers 404 and records what reaches it) and one
// websocket peer for the market and user channels.
struct Peers {
  platform::testing::FakeHttpServer outside;
  platform::testing::FakeWebSocketServer feeds;
  Peers() { feeds.set_echo(false); }
  std::vector<std::string> feed_targets() const { return feeds.targets(); }
};

// How a program is started. `env` entries "NAME=value" set a variable,
// entries "NAME" remove one of the defaults.
struct Launch {
  std::vector<std::string> env{};
  std::vector<std::string> args{};
  bool terminal = false;        // its console is a terminal it controls
  bool console_unread = false;  // stdout and stderr a pipe nobody reads
  bool stdin_pipe = false;      // standard input a pipe the test writes
};

class Program {
 public:
  Program(const Peers& peers, const Launch& launch, const fs::path& dir) {
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", dir.string()},
        {"QUILLMOOR_USER_DATA_DIR", (dir / "userdata").string()},
        {"QUILLMOOR_ENV_FILE", (dir / "settings.env").string()},
        {"STATE_PATH", (dir / "data" / "state.json").string()},
        {"HOST", "127.0.0.1"},
        {"PORT", std::to_string(free_port())},
        {"ZIVA_HOST", peers.outside.url("")},
        {"ZIVA_META_HOST", peers.outside.url("")},
        {"ZIVA_DATA_HOST", peers.outside.url("")},
        {"ZIVA_RELAYER_HOST", peers.outside.url("")},
        {"PUSD_RPC_ENDPOINTS", peers.outside.url("")},
        {"RELEASE_FEED_URL", peers.outside.url("/releases/latest")},
        {"OPENROUTER_BASE_URL", peers.outside.url("")},
        {"TELEGRAM_API_BASE_URL", peers.outside.url("")},
        {"NEWS_AGGREGATOR_BASE_URL", peers.outside.url("")},
        {"ZIVA_WS_HOST", peers.feeds.url("/ws/market")},
    };
    for (const auto& kv : launch.env) {
      const auto eq = kv.find('=');
      if (eq == std::string::npos)
        env.erase(kv);
      else
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);

    int out[2], err[2], in[2];
    int master = -1;
    std::string slave_name;
    if (launch.terminal) {
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      ::grantpt(master);
      ::unlockpt(master);
      slave_name = ::ptsname(master);
    } else {
      EXPECT_EQ(::pipe(out), 0);
      EXPECT_EQ(::pipe(err), 0);
    }
    if (launch.stdin_pipe) {
      EXPECT_EQ(::pipe(in), 0);
    }

    // Everything the child needs is built before the fork: the test's peers
    // run threads, and an allocation in the child could wait forever on a
    // lock one of them held at the moment of the fork.
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {QUILLMOOR_EXE};
    for (const auto& a : launch.args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string workdir = dir.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      if (launch.terminal) {
        // A session of its own whose controlling terminal is the fake one:
        // Ctrl+C typed there reaches it from the terminal driver.
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
      } else {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (launch.stdin_pipe) ::dup2(in[0], STDIN_FILENO);
      }
      if (::chdir(workdir.c_str()) != 0) ::_exit(126);
      ::execve(QUILLMOOR_EXE, argv.data(), envp.data());
      ::_exit(127);
    }
    if (launch.terminal) {
      out_ = master;
    } else {
      ::close(out[1]);
      ::close(err[1]);
      out_ = out[0];
      err_ = err[0];
      if (launch.console_unread) {
        ::close(out_);
        ::close(err_);
        out_ = err_ = -1;
      }
    }
    if (launch.stdin_pipe) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_, in_})
      if (fd >= 0) ::close(fd);
  }

  // Reads the console until standard output (or, with `on_stderr`, the
  // error stream) holds `text`, for at most `bound`.
  bool wait_for(const std::string& text, bool on_stderr = false, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string& seen = on_stderr ? err_text_ : out_text_;
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return seen.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit; answers the exit code, or -1 for a death by signal
  // or no exit within `bound`. What is left on the console is collected.
  int wait_exit(std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      read_some(10);
    }
    exited_ = true;
    while (read_some(50)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  // Types on the terminal.
  void type(const std::string& keys) { (void)!::write(out_, keys.data(), keys.size()); }
  void write_stdin(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // The port of the dashboard line, 0 when there is none.
  int dashboard_port() const {
    const std::string prefix = "Open the dashboard in your browser: http://127.0.0.1:";
    const auto at = out_text_.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(out_text_.c_str() + at + prefix.size());
  }

 private:
  // Reads what is there on either stream, waiting at most `ms`; false when
  // nothing came (time-out, or both streams at their end).
  bool read_some(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
        got = true;
      } else {
        ::close(p[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
};

class Entry : public ::testing::Test {
 protected:
  std::unique_ptr<Program> start(Launch launch = {}) {
    return std::make_unique<Program>(peers, launch, dir.path());
  }
  fs::path settings_file() const { return dir / "settings.env"; }
  void write_settings(const std::string& text, mode_t mode = 0600) {
    std::ofstream(settings_file(), std::ios::binary) << text;
    ::chmod(settings_file().c_str(), mode);
  }
  // The stored runtime configuration, read from the state files.
  Json stored_runtime_config() const {
    const auto text = read_file(dir / "data" / "state.runtime.json");
    if (text.empty()) return nullptr;
    return Json::parse(text).value("runtime_config", Json(nullptr));
  }

  Peers peers;
  platform::testing::ScratchDir dir;
};

TEST_F(Entry, FirstRunWritesThePrivateSettingsFileAndListensOnThisMachineOnly) {
  auto program = start({.env = {"HOST"}});  // no HOST: the default applies
  ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
  const int port = program->dashboard_port();
  ASSERT_GT(port, 0);
  // Only the dashboard line: no settings file was there to load.
  EXPECT_EQ(program->out(), "Open the dashboard in your browser: http://127.0.0.1:" + std::to_string(port) + "/dashboard\n");

  const std::string text = read_file(settings_file());
  const std::string head = "DRY_RUN=true\nMANAGEMENT_API_KEY=", tail = "\nPERSIST_API_CREDENTIALS=true\n";
  ASSERT_EQ(text.size(), head.size() + 32 + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size() + 32), tail);
  EXPECT_EQ(text.substr(head.size(), 32).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(mode_of(settings_file()), 0600u);

  net::HttpClient client;
  net::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  health.timeout = 5;
  EXPECT_EQ(client.request_sync(health).status, 200);
  EXPECT_FALSE(accepts("127.0.0.2", static_cast<std::uint16_t>(port)));  // another loopback address

  // The market feed subscribed and the model catalog was refreshed; nothing
  // else went out: no release feed, no derivation without a wallet, no user
  // feed.
  ASSERT_TRUE(peers.feeds.wait_for_received(1));
  EXPECT_EQ(peers.feeds.targets(), (std::vector<std::string>{"/ws/market"}));
  EXPECT_EQ(Json::parse(peers.feeds.received().at(0))["type"], "market");
  ASSERT_TRUE(peers.outside.wait_for_requests(1));
  std::vector<std::string> asked;
  for (const auto& r : peers.outside.requests()) asked.push_back(r.method + " " + r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/v1/models"}));

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
}

TEST_F(Entry, SettingsFileIsLoadedUnderTheEnvironmentAndRewrittenOnlyForItsLineEnds) {
  const std::uint16_t env_port = free_port(), file_port = free_port();
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> env;
    std::uint16_t port;
    std::string after;
  };
  const std::string port_line = "PORT=" + std::to_string(file_port);
  const Case cases[] = {
      {"the environment wins", port_line + "\n", {"PORT=" + std::to_string(env_port)}, env_port, port_line + "\n"},
      {"the file's port", port_line + "\n", {"PORT"}, file_port, port_line + "\n"},
      {"CRLF", port_line + "\r\nDRY_RUN=true\r\n", {"PORT"}, file_port, port_line + "\nDRY_RUN=true\n"},
      {"empty", "", {"PORT=" + std::to_string(env_port)}, env_port, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.file, 0640);
    auto program = start({.env = c.env});
    ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
    EXPECT_EQ(program->out(), "Loaded .env from " + settings_file().string() +
                                  "\nOpen the dashboard in your browser: http://127.0.0.1:" + std::to_string(c.port) +
                                  "/dashboard\n");
    EXPECT_EQ(read_file(settings_file()), c.after);
    EXPECT_EQ(mode_of(settings_file()), 0640u);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(), 143);
  }
}

TEST_F(Entry, PortOnlyInTheUserDataSettingsFileIsTheOneServed) {
  // The default layout: no QUILLMOOR_ENV_FILE, no PORT in the environment.
  const std::uint16_t port = free_port();
  const fs::path file = dir / "userdata" / ".env";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "PORT=" << port << "\n";
  auto program = start({.env = {"QUILLMOOR_ENV_FILE", "PORT"}});
  ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
  EXPECT_EQ(program->out(), "Loaded .env from " + file.string() + "\nOpen the dashboard in your browser: http://127.0.0.1:" +
                                std::to_string(port) + "/dashboard\n");
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
}

TEST_F(Entry, StopSignalsEndTheProgramAtOnceWithTheirCodes) {
  // A process that is not the program's: naming it the root must not widen the stop.
  const pid_t stranger = ::fork();
  if (stranger == 0)
    for (;;) ::pause();
  // Ended on every way out of the test: a child left behind holds the test's
  // output open and the runner would wait for it until its time-out.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{stranger};
  struct Case {
    int sig;
    int code;
    const char* line;
  };
  for (const Case& c : {Case{SIGTERM, 143, STOP_LINE}, Case{SIGINT, 130, STOP_LINE}, Case{SIGHUP, 129, nullptr}}) {
    SCOPED_TRACE(c.sig);
    auto program = start({.env = {"QUILLMOOR_ROOT_PID=" + std::to_string(stranger)}});
    ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
    ASSERT_TRUE(program->wait_for("Starting background services...", true));
    program->signal(c.sig);
    EXPECT_EQ(program->wait_exit(), c.code);
    const std::string tail = program->out().substr(program->out().find("/dashboard\n") + 11);
    EXPECT_EQ(tail, c.line ? std::string(c.line) + "\n" : "");
    // No orderly shutdown runs on a stop request.
    EXPECT_EQ(program->err().find("Shutdown complete."), std::string::npos);
    EXPECT_TRUE(alive(stranger));
  }
}

TEST_F(Entry, PortAlreadyTakenShutsTheServicesDownAndFailsTheStart) {
  Listener taken;
  auto program = start({.env = {"PORT=" + std::to_string(taken.port)}});
  EXPECT_EQ(program->wait_exit(), 1);
  const std::string& err = program->err();
  const auto complete = err.find("INFO app.main Shutdown complete.");
  const auto error = err.find("ERROR app.main The web server could not start: cannot listen on 127.0.0.1:" +
                              std::to_string(taken.port) + ": Address already in use");
  EXPECT_NE(complete, std::string::npos) << err;
  EXPECT_NE(error, std::string::npos) << err;
  EXPECT_LT(complete, error);
  EXPECT_EQ(program->out().find("Open the dashboard"), std::string::npos);
}

TEST_F(Entry, StoredSecretsAreCleanedFromTheRuntimeConfigurationAtStart) {
  {
    auto store = StateStore::open(dir / "data" / "state.json");
    store->set_meta("runtime_config", Json{{"telegram_bot_token", "123:abc"},
                                           {"default_usd_size", 2.5},
                                           {"ziva_host", "http://elsewhere.invalid"},
                                           {"app_version", "0.0.1"}});
    platform::run_until_complete(StateStore::close_all());
  }
  auto program = start();
  ASSERT_TRUE(program->wait_for("Successfully synced 1 settings from state.json", true)) << program->err();
  const std::string cleaned =
      "Cleaned up sensitive credentials ['telegram_bot_token', 'ziva_host', 'app_version'] from persisted "
      "runtime_config";
  const auto first = program->err().find(cleaned);
  EXPECT_NE(first, std::string::npos) << program->err();
  EXPECT_EQ(program->err().find(cleaned, first + 1), std::string::npos);
  ASSERT_TRUE(program->wait_for("/dashboard\n"));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
  EXPECT_EQ(stored_runtime_config(), (Json{{"default_usd_size", 2.5}}));
  // The stored address never reached the settings: nothing went elsewhere,
  // and the fake order-book peer was not asked for anything either (the
  // model catalog's refresh is the one request it may have seen).
  for (const auto& r : peers.outside.requests()) EXPECT_EQ(r.method + " " + r.target, "GET /api/v1/models");
}

// A change the server takes is always read back at the next start: the
// deepest body it accepts survives a restart with the runtime state intact
// (nothing set aside, the configuration and the paper account as changed),
// and a body one level deeper, or a wallet list that is not flat, is refused.
TEST_F(Entry, TheDeepestAcceptedPatchSurvivesARestartWithTheRuntimeStateIntact) {
  const std::string key = "SENTINEL-management-key";
  // A patch whose body nests `depth` levels: its own object, then lists under a key the runner ignores.
  auto patch_of_depth = [](int depth) {
    const auto lists = static_cast<std::size_t>(depth - 1);
    return R"({"paper_trading_initial_balance": 250, "copy_order_usd_size": 3, "tracked_wallets": ["0xA"], )"
           R"("note": )" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  auto post = [&](int port, const std::string& body) {
    net::HttpClient client;
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/runtime-config";
    req.headers.set("X-API-Key", key);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = 10;
    return client.request_sync(req);
  };
  {
    auto program = start({.env = {"MANAGEMENT_API_KEY=" + key}});
    ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
    const int port = program->dashboard_port();
    const auto too_deep = post(port, patch_of_depth(dependencies::BODY_MAX_DEPTH + 1));
    EXPECT_EQ(too_deep.status, 422);
    EXPECT_EQ(platform::value::parse_json(too_deep.body)["detail"][0]["type"], "json_invalid") << too_deep.body;
    const auto nested_list = post(port, R"({"tracked_wallets": [["0xA"]]})");
    EXPECT_EQ(nested_list.status, 400);
    EXPECT_EQ(nested_list.body, R"({"detail":"tracked_wallets: [['0xA']] is not a list of texts"})");
    const auto deepest = post(port, patch_of_depth(dependencies::BODY_MAX_DEPTH));
    EXPECT_EQ(deepest.status, 200) << deepest.body;
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(), 143);
  }
  auto program = start({.env = {"MANAGEMENT_API_KEY=" + key}});
  ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
  for (const auto& entry : fs::directory_iterator(dir / "data"))
    EXPECT_EQ(entry.path().filename().string().find(".json."), std::string::npos) << entry.path();  // set aside
  const Json stored = stored_runtime_config();
  ASSERT_TRUE(stored.is_object()) << stored;
  EXPECT_EQ(stored["paper_trading_initial_balance"], 250.0);
  EXPECT_EQ(stored["copy_order_usd_size"], 3.0);
  EXPECT_EQ(stored["tracked_wallets"], Json::array({"0xA"}));
  EXPECT_EQ(stored["dry_run"], true);
  EXPECT_FALSE(stored.contains("note"));
  const Json runtime = Json::parse(read_file(dir / "data" / "state.runtime.json"));
  EXPECT_EQ(runtime["paper_trading"]["balance"], 250.0);
}

TEST_F(Entry, WalletDerivesTheApiCredentialsOnceAndSubscribesTheUserFeed) {
  clob_client::testing::FakeClob clob;
  auto program = start({.env = {"ZIVA_HOST=" + clob.url(), std::string("ZIVA_PRIVATE_KEY=") + WALLET_KEY,
                                std::string("ZIVA_FUNDER=") + WALLET_ADDRESS}});
  ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
  // Level-1 headers the peer accepted: it answers 401 to any other.
  const auto derivations = clob.requests_to("POST", "/auth/api-key");
  ASSERT_EQ(derivations.size(), 1u);
  EXPECT_EQ(derivations[0].status, 200);
  EXPECT_EQ(clob.requests().size(), 1u);

  ASSERT_TRUE(peers.feeds.wait_for_received(2));
  auto targets = peers.feeds.targets();
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/ws/market", "/ws/user"}));
  const auto issued = clob.issue_creds(WALLET_ADDRESS);
  std::vector<Json> user_subscribes;
  for (const auto& m : peers.feeds.received())
    if (Json::parse(m)["type"] == "user") user_subscribes.push_back(Json::parse(m));
  ASSERT_EQ(user_subscribes.size(), 1u);
  EXPECT_EQ(user_subscribes[0]["auth"],
            (Json{{"apiKey", issued.api_key.get()}, {"secret", issued.api_secret.get()}, {"passphrase", issued.api_passphrase.get()}}));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 143);
}

TEST_F(Entry, CtrlCTypedAtTheTerminalSaysSoAndEndsWith130WithTheStateWritten) {
  auto program = start({.terminal = true});
  ASSERT_TRUE(program->wait_for("/dashboard")) << program->out();
  ASSERT_TRUE(program->wait_for("Starting background services...")) << program->out();
  program->type("\x03");
  EXPECT_EQ(program->wait_exit(), 130);
  EXPECT_NE(program->out().find(std::string(CTRL_C_LINE) + "\r\n"), std::string::npos) << program->out();
  EXPECT_EQ(program->out().find(STOP_LINE), std::string::npos);
  // The first start's runtime configuration is on disk.
  EXPECT_EQ(stored_runtime_config().value("dry_run", Json(nullptr)), true);
}

TEST_F(Entry, WorkerChildLoadsTheSettingsFileAndRunsItsJobOnly) {
  const std::uint16_t port = free_port();
  write_settings("PORT=" + std::to_string(port) + "\r\n", 0640);
  auto child = start({.args = {"--worker-child", "pipe"}, .stdin_pipe = true});
  ASSERT_TRUE(child->wait_for("Loaded .env from " + settings_file().string() + "\n"));
  EXPECT_FALSE(accepts("127.0.0.1", port));
  child->write_stdin("exit 7\n");
  EXPECT_EQ(child->wait_exit(), 7);
  EXPECT_EQ(child->out(), "Loaded .env from " + settings_file().string() + "\n");
  EXPECT_EQ(child->err(), "");
  // Nothing of main: the file is untouched and no folder was made.
  EXPECT_EQ(read_file(settings_file()), "PORT=" + std::to_string(port) + "\r\n");
  EXPECT_FALSE(fs::exists(dir / "userdata"));
  EXPECT_FALSE(fs::exists(dir / "data"));

  fs::remove(settings_file());
  auto bare = start({.args = {"--worker-child", "pipe"}, .stdin_pipe = true});
  bare->write_stdin("exit\n");
  EXPECT_EQ(bare->wait_exit(), 0);
  EXPECT_EQ(bare->out(), "");
}

TEST_F(Entry, ServesHealthAndPingAndShowsTheBrowserAddressOfAnyInterface) {
  auto program = start({.env = {"HOST=0.0.0.0", "PORT=0"}});
  ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
  const int port = program->dashboard_port();  // the port actually bound
  ASSERT_GT(port, 0) << program->out();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  net::HttpClient client;
  net::HttpRequest req;
  req.timeout = 5;
  req.url = base + "/healthz";
  auto health = client.request_sync(req);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), Json::parse(R"({"status":"ok"})"));
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  req.url = base + "/ping";
  auto ping = client.request_sync(req).json();
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(ping["ok"], true);
  ASSERT_TRUE(ping["time"].is_number_float());
  EXPECT_GE(ping["time"].get<double>(), before - 1);
  EXPECT_LE(ping["time"].get<double>(), after + 1);
  program->signal(SIGINT);
  EXPECT_EQ(program->wait_exit(), 130);
}

// While the server listens on a loopback address, a request whose Host names
// anything but localhost, 127.0.0.1 or [::1] (any port, any case) is refused
// on every route, open ones included, before the key is asked; on another
// address every Host is served. The guarded route takes the key the first
// start generated.
TEST_F(Entry, OnALoopbackAddressOnlyRequestsNamingThisMachineAreServed) {
  struct Route {
    const char* method;
    const char* path;
    bool keyed;
    int served;  // the status when the Host is served
  };
  const Route routes[] = {
      {"GET", "/healthz", false, 200},   {"GET", "/app-config", false, 200},     {"GET", "/status", true, 200},
      {"GET", "/api/docs", false, 200},  {"GET", "/static/.gitkeep", false, 200},
      {"POST", "/alerts/quillmoor", false, 503},  // no alert secret here
  };
  struct Host {
    std::optional<std::string> value;  // none: no Host header (HTTP/1.0)
    bool served_on_loopback;
  };
  const Host hosts[] = {
      {"localhost:5000", true},
      {"127.0.0.1", true},
      {"[::1]:5000", true},
      {"LOCALHOST", true},
      {"[::1]", true},
      {std::nullopt, true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"2130706433", false},  // 127.0.0.1 as one number
      {"127.0.0.2", false},   // another loopback address, not the one listened on
      {"[0:0:0:0:0:0:0:1]", false},  // ::1 spelled another way
      {"", false},
      {"localhost:99999", false},
      {"localhost:http", false},
  };
  for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(listen);
    auto program = start({.env = {std::string("HOST=") + listen, "PORT=0"}});
    ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
    const auto port = static_cast<std::uint16_t>(program->dashboard_port());
    ASSERT_GT(port, 0);
    const std::string text = read_file(settings_file());
    const auto at = text.find("MANAGEMENT_API_KEY=") + 19;
    const std::string key = text.substr(at, text.find('\n', at) - at);
    ASSERT_EQ(key.size(), 32u);  // the generated key
    const bool loopback = std::string_view(listen) == "127.0.0.1";
    for (const auto& host : hosts) {
      SCOPED_TRACE(host.value ? "Host: " + *host.value : std::string("no Host"));
      for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        std::string request = std::string(route.method) + " " + route.path + (host.value ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
        if (host.value) request += "Host: " + *host.value + "\r\n";
        if (route.keyed) request += "X-API-Key: " + key + "\r\n";
        if (std::string_view(route.method) == "POST") request += "Content-Type: application/json\r\nContent-Length: 2\r\n";
        request += "Connection: close\r\n\r\n";
        if (std::string_view(route.method) == "POST") request += "{}";
        const auto [status, body] = http_exchange(port, request);
        if (!loopback || host.served_on_loopback) {
          EXPECT_EQ(status, route.served) << body;
        } else {
          EXPECT_EQ(status, 403);
          EXPECT_EQ(body, "{\"detail\":\"Host '" + *host.value +
                              "' is not allowed: this server answers only to localhost, 127.0.0.1, [::1].\"}");
        }
      }
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(), 143);
  }
}

// The Host check follows the address the server is bound to: every HOST that
// leads to the loopback (a spelling only the resolver reads, the IPv4-mapped
// form, the machine's own name) limits the names as 127.0.0.1 does, and
// serves HOST as written too, which is what the dashboard's address names.
// A Host with port 0 names no server.
TEST_F(Entry, EveryHostThatLeadsToTheLoopbackLimitsTheNamesServed) {
  struct Case {
    std::string listen;
    std::string connect;  // the address the test reaches it at
    std::string shown;    // HOST as the dashboard's address and a Host header write it
  };
  std::vector<Case> cases = {
      {"127.1", "127.0.0.1", "127.1"},
      {"127.000.000.001", "127.0.0.1", "127.000.000.001"},
      {"2130706433", "127.0.0.1", "2130706433"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"::1", "::1", "[::1]"},
  };
  // The machine's own name, where the resolver maps it to the loopback (on
  // Debian to 127.0.1.1).
  char name[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::gethostname(name, sizeof name - 1) == 0 && ::getaddrinfo(name, nullptr, &hints, &found) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).starts_with("127.")) cases.push_back({name, text, name});
    ::freeaddrinfo(found);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("HOST=" + c.listen);
    auto program = start({.env = {"HOST=" + c.listen, "PORT=0"}});
    ASSERT_TRUE(program->wait_for("/dashboard\n")) << program->out() << program->err();
    const std::string prefix = "Open the dashboard in your browser: http://" + c.shown + ":";
    const auto at = program->out().find(prefix);
    ASSERT_NE(at, std::string::npos) << program->out();
    const int port = std::atoi(program->out().c_str() + at + prefix.size());
    ASSERT_GT(port, 0);
    EXPECT_NE(program->out().find(prefix + std::to_string(port) + "/dashboard\n"), std::string::npos);
    const auto ask = [&](const std::string& host) {
      return http_exchange_at(c.connect, static_cast<std::uint16_t>(port),
                              "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    };
    const std::string names =
        std::string("localhost, 127.0.0.1, [::1]") + (c.shown == "[::1]" ? "" : ", " + c.shown);
    for (const std::string& host : {c.shown + ":" + std::to_string(port), std::string("localhost"), std::string("[::1]")})
      EXPECT_EQ(ask(host).first, 200) << host;
    for (const std::string& host : {std::string("evil.example"), std::string("localhost:0"), c.shown + ":0"}) {
      const auto [status, body] = ask(host);
      EXPECT_EQ(status, 403) << host;
      EXPECT_EQ(body, "{\"detail\":\"Host '" + host + "' is not allowed: this server answers only to " + names + ".\"}");
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(), 143);
  }
}

TEST_F(Entry, ConsoleThatNobodyReadsNeverEndsTheProgram) {
  const std::uint16_t port = free_port();
  auto program = start({.env = {"PORT=" + std::to_string(port)}, .console_unread = true});
  net::HttpClient client;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      net::HttpRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
      req.timeout = 5;
      status = client.request_sync(req).status;
    } catch (const net::ConnectError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(status, 200);
  program->signal(SIGTERM);  // its line on the console fails to be written
  EXPECT_EQ(program->wait_exit(), 143);
}

// Two first starts at once on one fresh folder: every start takes the
// folders' locks in one order, so exactly one serves and the other stops,
// naming the one that serves. Repeated on new folders, each pair started
// back to back.
TEST_F(Entry, OfTwoFirstStartsAtOnceExactlyOneServesAndTheOtherNamesIt) {
  // Each round starts two whole programs; the order of the locks itself is
  // shown step by step by FolderOrder, so a few rounds keep this test well
  // inside its time under the sanitizers.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::testing::ScratchDir fresh;
    std::unique_ptr<Program> both[2] = {std::make_unique<Program>(peers, Launch{}, fresh.path()),
                                        std::make_unique<Program>(peers, Launch{}, fresh.path())};
    // The first of the two to end is the one refused.
    int refused = -1, code = -1;
    for (int polls = 0; refused < 0 && polls < 400; ++polls)
      for (int i = 0; i < 2 && refused < 0; ++i)
        if (int c = both[i]->wait_exit(std::chrono::milliseconds(25)); c != -1) {
          refused = i;
          code = c;
        }
    ASSERT_GE(refused, 0) << "neither start stopped: " << both[0]->err() << both[1]->err();
    Program& stopped = *both[refused];
    Program& serving = *both[1 - refused];
    EXPECT_EQ(code, 1) << stopped.err();
    EXPECT_NE(stopped.err().find("is in use by process " + std::to_string(serving.pid()) +
                                 " (another Quillmoor program); this start stops before reading or writing any "
                                 "state."),
              std::string::npos)
        << stopped.err();
    EXPECT_TRUE(serving.wait_for("Open the dashboard in your browser")) << serving.out() << serving.err();
    serving.signal(SIGINT);
    EXPECT_EQ(serving.wait_exit(), 130) << serving.err();
  }
}

// The start stops with status 1 and the message on stderr, before anything
// is served or written.
TEST_F(Entry, StartStopsOnWhatItCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string settings_file;
    std::string error;  // "<folder>" stands for the scratch folder
    bool state_folder_in_the_way = false;
    bool settings_file_is_a_folder = false;
  };
  const Case cases[] = {
      {"state file that is a folder", {}, "", "State file <folder>/data/state.timestamps.json cannot be read: it is "
       "not a regular file\n", true},
      {"-inf in the environment", {"WHALE_POLL_INTERVAL_SECONDS=-inf"}, "", "Invalid settings:\n  whale_poll_interval_seconds: "},
      {"nan in the settings file", {}, "MAX_USD_SIZE=nan\n", "Invalid settings:\n  max_usd_size: "},
      {"missing file not allowed", {"QUILLMOOR_ALLOW_MISSING_DOTENV="}, "",
       "ERROR: .env is missing. Copy .env.example to .env before starting the bot.\n"
       "PowerShell: Copy-Item .env.example .env\n.env file is required to start Quillmoor.\n"},
      {"settings file that is a folder", {}, "",
       "Invalid settings:\n  the settings file <folder>/settings.env is not a regular file\n", false, true},
      // A secret set by hand is long enough; its value is never shown.
      {"short management key in the environment", {"MANAGEMENT_API_KEY=fifteen-chars-k"}, "",
       "Invalid settings:\n  management_api_key: must be at least 16 characters long (a shorter secret can be "
       "guessed) (the environment variable MANAGEMENT_API_KEY)\n"},
      {"short alert secret in the settings file", {}, "ALERT_SECRET=hook-secret\n",
       "Invalid settings:\n  alert_secret: must be at least 16 characters long (a shorter secret can be guessed) "
       "(ALERT_SECRET on line 1 of <folder>/settings.env)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScratchDir folder;
    if (!c.settings_file.empty()) std::ofstream(folder / "settings.env") << c.settings_file;
    if (c.state_folder_in_the_way) fs::create_directories(folder / "data" / "state.timestamps.json");
    if (c.settings_file_is_a_folder) fs::create_directories(folder / "settings.env");
    Program program(peers, {.env = c.env}, folder.path());
    EXPECT_EQ(program.wait_exit(), 1);
    std::string expected = c.error;
    if (auto at = expected.find("<folder>"); at != std::string::npos) expected.replace(at, 8, folder.path().string());
    if (c.state_folder_in_the_way || expected.back() == '\n')
      EXPECT_EQ(program.err(), expected);
    else
      EXPECT_EQ(program.err().rfind(expected, 0), 0u) << program.err();
    if (c.state_folder_in_the_way) {
      EXPECT_TRUE(fs::is_directory(folder / "data" / "state.timestamps.json"));
      EXPECT_FALSE(fs::exists(folder / "data" / "state.json"));  // nothing written
    } else {
      EXPECT_FALSE(fs::exists(folder / "data"));
    }
  }
}

}  // namespace
}  // namespace quillmoor::app
