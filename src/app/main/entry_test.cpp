// Starts the real program on a free loopback port and talks to it over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/net/http_client.hpp"
#include "platform/testing/env_guard.hpp"
#include "quillmoor_build.hpp"

extern char** environ;

namespace quillmoor::app {
namespace {

namespace net = platform::net;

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

// How a program is started: its host and port, variables added to its
// environment, and whether its console (stdout and stderr) is a pipe that
// nobody reads. Its state files go to a scratch folder unless STATE_PATH is
// among the variables.
struct Launch {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> env;
  bool console_unread = false;
};

class Program {
 public:
  Program(const std::string& host, std::uint16_t port) : Program(Launch{host, port, {}, false}) {}
  explicit Program(const Launch& launch) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("HOST=", 0) == 0 || kv.rfind("PORT=", 0) == 0 || kv.rfind("STATE_PATH=", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("HOST=" + launch.host);
    env.push_back("PORT=" + std::to_string(launch.port));
    env.push_back("STATE_PATH=" + (state_dir_ / "data" / "state.json").string());
    for (const auto& kv : launch.env) env.push_back(kv);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (launch.console_unread) {
        ::dup2(out[1], STDERR_FILENO);
      } else {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
      }
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(QUILLMOOR_EXE), nullptr};
      ::execve(QUILLMOOR_EXE, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (launch.console_unread) {
      ::close(out_);  // nobody reads: a write to the console fails
      out_ = -1;
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads standard output until it holds `text`, for at most `bound`.
  bool wait_for_output(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the exit; answers the exit code, or -1 for a death by signal
  // or no exit within `bound`.
  int wait_exit(std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // Collect what is left: the write end is closed now.
    char buf[512];
    if (out_ >= 0)
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  platform::testing::ScratchDir state_dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

// GET on the program, retried while it is still starting to listen.
net::HttpResponse get_when_up(net::HttpClient& client, const std::string& url) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    net::HttpRequest req;
    req.url = url;
    req.timeout = 5;
    try {
      return client.request_sync(req);
    } catch (const net::ConnectError&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

TEST(Entry, ServesHealthAndPingAndStopsOnSignalWith128PlusItsNumber) {
  struct Case {
    const char* host;
    int sig;
    int code;
  };
  for (const Case& c : {Case{"127.0.0.1", SIGTERM, 143}, Case{"0.0.0.0", SIGINT, 130}}) {
    SCOPED_TRACE(c.host);
    Listener free_port;
    free_port.close();
    const std::string base = "http://127.0.0.1:" + std::to_string(free_port.port);
    Program program(c.host, free_port.port);
    // An all-interfaces host is shown as 127.0.0.1.
    EXPECT_TRUE(program.wait_for_output("Open the dashboard in your browser: " + base + "/dashboard\n"))
        << program.output();

    net::HttpClient client;
    auto health = get_when_up(client, base + "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json(), net::Json::parse(R"({"status":"ok"})"));

    auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto ping = get_when_up(client, base + "/ping");
    auto after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto body = ping.json();
    EXPECT_EQ(body["ok"], true);
    ASSERT_TRUE(body["time"].is_number_float());
    EXPECT_GE(body["time"].get<double>(), before - 1);
    EXPECT_LE(body["time"].get<double>(), after + 1);

    program.signal(c.sig);
    EXPECT_EQ(program.wait_exit(), c.code);
    EXPECT_NE(program.output().find("Stop signal received. Stopping the full bot process tree...\n"),
              std::string::npos)
        << program.output();
  }
}

// Runs the program to its end in `cwd` with `extra` added to the environment;
// answers its exit code and what it wrote on stderr. A program still running
// after 20 s is killed, and the code is -1.
std::pair<int, std::string> run_to_end(const std::string& cwd, const std::vector<std::string>& extra) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& kv : extra) env.push_back(kv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(err[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUILLMOOR_EXE), nullptr};
    ::execve(QUILLMOOR_EXE, argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{err[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Entry, EmptyFolderWithTheMissingFileAllowanceDefinedButEmptyStopsWithStatusOne) {
  char tmpl[] = "/tmp/quillmoor-entry-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto [code, err] = run_to_end(dir, {"QUILLMOOR_ALLOW_MISSING_DOTENV=", "QUILLMOOR_ENV_FILE=" + dir + "/none.env"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("ERROR: .env is missing. Copy .env.example to .env before starting the bot.\n"
                     "PowerShell: Copy-Item .env.example .env"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(".env file is required to start Quillmoor."), std::string::npos) << err;
  ::rmdir(dir.c_str());
}

TEST(Entry, AnAddressInUseEndsTheProgramAsAnExitRequest) {
  Listener taken;
  Program program("127.0.0.1", taken.port);
  EXPECT_EQ(program.wait_exit(), 130);
}

TEST(Entry, PortZeroIsShownAsThePortActuallyBound) {
  Program program("127.0.0.1", 0);
  ASSERT_TRUE(program.wait_for_output("/dashboard\n")) << program.output();
  const std::string prefix = "Open the dashboard in your browser: http://127.0.0.1:";
  const auto at = program.output().find(prefix);
  ASSERT_NE(at, std::string::npos) << program.output();
  const int port = std::atoi(program.output().c_str() + at + prefix.size());
  EXPECT_GT(port, 0) << program.output();
  net::HttpClient client;
  EXPECT_EQ(get_when_up(client, "http://127.0.0.1:" + std::to_string(port) + "/healthz").status, 200);
}

TEST(Entry, ConsoleThatNobodyReadsNeverEndsTheProgram) {
  Listener free_port;
  free_port.close();
  Launch launch;
  launch.port = free_port.port;
  launch.console_unread = true;
  Program program(launch);
  net::HttpClient client;
  EXPECT_EQ(get_when_up(client, "http://127.0.0.1:" + std::to_string(free_port.port) + "/healthz").status, 200);
  program.signal(SIGTERM);  // its line on the console fails to be written
  EXPECT_EQ(program.wait_exit(), 143);
}

// The start stops with status 1 and the message on stderr, before anything
// is served or written.
TEST(Entry, StartStopsOnAStateFileItCannotReadOrASettingThatIsNotFinite) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string settings_file;
    std::string error_start;  // after "<folder>/"
    bool state_folder_in_the_way = false;
  };
  const Case cases[] = {
      {"state file that is a folder", {}, "", "data/state.timestamps.json cannot be read: it is not a regular file\n",
       true},
      {"-inf in the environment", {"WHALE_POLL_INTERVAL_SECONDS=-inf"}, "",
       "Invalid settings:\n  whale_poll_interval_seconds: "},
      {"nan in the settings file", {}, "MAX_USD_SIZE=nan\n", "Invalid settings:\n  max_usd_size: "},
      {"inf in the settings file", {}, "DEFAULT_USD_SIZE=inf\n", "Invalid settings:\n  default_usd_size: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScratchDir dir;
    std::ofstream(dir / "settings.env") << c.settings_file;
    if (c.state_folder_in_the_way) std::filesystem::create_directories(dir / "data" / "state.timestamps.json");
    std::vector<std::string> env = c.env;
    env.push_back("QUILLMOOR_ENV_FILE=" + (dir / "settings.env").string());
    env.push_back("STATE_PATH=" + (dir / "data" / "state.json").string());
    env.push_back("PORT=0");
    auto [code, err] = run_to_end(dir.path().string(), env);
    EXPECT_EQ(code, 1);
    if (c.state_folder_in_the_way) {
      EXPECT_EQ(err, "State file " + (dir / "").string() + c.error_start);
      EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "state.timestamps.json"));
      EXPECT_FALSE(std::filesystem::exists(dir / "data" / "state.json"));  // nothing written
    } else {
      EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
      EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    }
  }
}

}  // namespace
}  // namespace quillmoor::app
