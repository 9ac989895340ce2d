// The process entry: start, first-run settings, the web server's run, the
// worker-child start.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/main/main.hpp"
#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/address.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/server.hpp"
#include "platform/os/process_lock.hpp"
#include "platform/os/signals.hpp"
#include "platform/value/unicode.hpp"

extern char** environ;

namespace quillmoor::app {

namespace fs = std::filesystem;

namespace {

platform::Logger& entry_log() { return platform::get_logger("app.main"); }

bool in_environment(const char* name) { return std::getenv(name) != nullptr; }

// Whether the environment holds `name` in any letter case (as the settings
// read it).
bool in_environment_any_case(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < eq && same; ++i)
      same = std::tolower(static_cast<unsigned char>(entry[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return true;
  }
  return false;
}

void set_if_absent(const char* name, const char* value) {
  if (!in_environment(name)) ::setenv(name, value, 0);
}

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Writes `bytes` to a new temporary file beside `target` with `mode`, flushed
// to disk (the state files' write primitives), then puts it in place in one
// step: over `target` (replace), or only when `target` does not exist
// (exclusive; answers false, leaving everything as it was, when it does). A
// failure leaves `target` as it was.
bool write_settings_file(const fs::path& target, std::string_view bytes, mode_t mode, bool exclusive) {
  StateFileSystem files;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path tmp =
      folder / ("." + target.filename().string() + "." +
                platform::crypto::hex_encode(platform::crypto::random_bytes(8)) + ".tmp");
  files.write_and_close(files.open_new(tmp), bytes);
  bool placed = true;
  try {
    if (::chmod(tmp.c_str(), mode) != 0) throw_file_error("cannot write the settings file", tmp, errno);
    if (!exclusive) {
      files.rename(tmp, target);
    } else {
      if (::link(tmp.c_str(), target.c_str()) != 0) {
        if (errno != EEXIST) throw_file_error("cannot write the settings file", target, errno);
        placed = false;
      }
      ::unlink(tmp.c_str());
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (placed) {
    try {
      files.sync_folder(folder);
    } catch (const std::exception&) {
      // The file is in place; only its durability after a crash is less sure.
    }
  }
  return placed;
}

// The settings file's lines as written back: each ended by "\n".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The event loop's run: the application is assembled and started, then the
// server listens and serves. Every end goes through the stop.
platform::Task<void> serve_application(platform::net::ServerOptions options) {
  std::unique_ptr<Application> app;
  try {
    app = load_application(settings(), default_assembly_options());
  } catch (const std::exception& e) {
    // The application does not load: nothing was started.
    std::fprintf(stderr, "%s\n", e.what());
    _terminate_process_tree_now(1);
    co_return;
  }
  try {
    auto starting = app->lifespan->startup();
    co_await std::move(starting);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    entry_log().error("Application startup failed: {}", std::string(e.what()));
    _terminate_process_tree_now(1);
    co_return;
  }

  const std::string browser_host =
      (options.host == "0.0.0.0" || options.host == "::") ? "127.0.0.1" : _url_host(options.host);
  platform::net::HttpServer server(app->router, options);
  std::string listen_error;
  try {
    auto listening = server.start();
    co_await std::move(listening);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    listen_error = e.what();
  }
  if (!listen_error.empty()) {
    // The server cannot listen: the services stop in order, then the start
    // fails.
    auto stopping = app->lifespan->shutdown();
    co_await std::move(stopping);
    entry_log().error("The web server could not start: {}", listen_error);
    _terminate_process_tree_now(1);
    co_return;
  }

  // The port in force is the one the server got (PORT=0 lets the system
  // choose it); the configuration route shows it.
  settings().port = server.port();
  // The address is shown once the server listens, with the port it got.
  std::printf("Open the dashboard in your browser: http://%s:%u/dashboard\n", browser_host.c_str(),
              static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  auto serving = server.serve();
  co_await std::move(serving);
  auto stopping = app->lifespan->shutdown();
  co_await std::move(stopping);
  _terminate_process_tree_now(0);
}

// The state folder belongs to one program at a time: the lock file beside
// the state file is held for the life of the process. A second program on
// the folder stops here, before it reads or writes any state. Answers the
// exit code of a start that stops.
int hold_state_folder() {
  const fs::path state_file = fs::absolute(settings().state_path).lexically_normal();
  const fs::path folder = state_file.parent_path();
  // The folder is made as the stores make it: its owner's alone.
  std::error_code ec;
  try {
    create_private_folders(folder);
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  }
  const fs::path lock_file = folder / (state_file.stem().string() + ".lock");
  const platform::os::ProcessLock lock =
      ec ? platform::os::ProcessLock{platform::os::ProcessLock::Outcome::failed, 0, ec.value()}
         : platform::os::lock_for_process_life(lock_file);
  switch (lock.outcome) {
    case platform::os::ProcessLock::Outcome::held:
      return 0;
    case platform::os::ProcessLock::Outcome::taken: {
      const std::string holder = lock.holder > 0 ? "process " + std::to_string(lock.holder) : "another process";
      std::fprintf(stderr, "The data folder %s is in use by %s (another Quillmoor program); this start stops "
                   "before reading or writing any state.\n", folder.c_str(), holder.c_str());
      return 1;
    }
    case platform::os::ProcessLock::Outcome::failed:
      break;
  }
  std::fprintf(stderr, "The data folder %s cannot be locked for this program (%s): %s\n", folder.c_str(),
               lock_file.c_str(), std::strerror(lock.error));
  return 1;
}

// main: first-run settings, stop signals, the settings record, the lock of
// the state folder, the run.
int run_main() {
  _ensure_first_run_env();
  // On Linux there is no console control handler and no key watcher (the
  // terminal's mode is never changed): the stop signals stand for both.
  _install_signal_shutdown_handler();

  if (int status = load_settings_at_start(); status != 0) return status;
  const std::string host = settings().host;
  const auto port = settings().port;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "Invalid settings:\n  port: %lld is not a port number\n", static_cast<long long>(port));
    return 1;
  }
  if (int status = hold_state_folder(); status != 0) return status;

  platform::net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.graceful_timeout = 3.0;
  options.hosts_for_address = [host](const std::string& bound) { return _served_host_names(host, bound); };

  auto& ctx = platform::loop();
  boost::asio::co_spawn(ctx, serve_application(options), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s\n", ex.what());
    } catch (...) {
    }
    _terminate_process_tree_now(1);
  });
  ServingLoop serving;
  // A handler that throws ends only what it was doing: the loop runs on.
  for (;;) {
    try {
      platform::run_loop();
      break;
    } catch (const std::exception& e) {
      entry_log().error("Unhandled error in the event loop: {}", std::string(e.what()));
    } catch (...) {
      entry_log().error("Unhandled error in the event loop");
    }
  }
  return 0;
}

}  // namespace

void _set_root_pid() {
  if (!in_environment("QUILLMOOR_ROOT_PID")) ::setenv("QUILLMOOR_ROOT_PID", std::to_string(::getpid()).c_str(), 0);
}

void _decide_settings_file() { set_if_absent("QUILLMOOR_USE_USER_DATA_DIR", "1"); }

void _prepare_start(std::ostream& out) {
  _set_root_pid();
  _decide_settings_file();
  _load_env_file(out);
}

void _load_env_file(std::ostream& out) {
  const fs::path path = env_file_path();
  auto text = read_settings_file_text(path);
  if (!text) return;
  std::string_view body = *text;
  // A byte-order mark before the first line is no part of its key.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::vector<std::pair<std::string, std::string>> last;  // first appearance order, last value
  std::map<std::string, std::size_t> at;
  for (auto& [key, value] : parse_env_file(body)) {
    if (key.empty() || key.find('=') != std::string::npos) continue;
    if (auto it = at.find(key); it != at.end()) {
      last[it->second].second = value;
    } else {
      at[key] = last.size();
      last.emplace_back(key, value);
    }
  }
  for (const auto& [key, value] : last)
    if (!in_environment(key.c_str())) ::setenv(key.c_str(), value.c_str(), 0);
  out << "Loaded .env from " << path.string() << std::endl;
}

std::string _generate_management_key() {
  return platform::crypto::base64_encode(platform::crypto::random_bytes(24), platform::crypto::Base64Alphabet::url_safe,
                                         false);
}

std::vector<std::string> _split_settings_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void _ensure_first_run_env() {
  set_if_absent("QUILLMOOR_ALLOW_MISSING_DOTENV", "1");
  set_if_absent("QUILLMOOR_USE_USER_DATA_DIR", "1");
  user_data_dir();
  fs::path path = env_file_path();
  // The listening address defaults to this machine alone: the API takes a
  // wallet key over plain HTTP.
  const std::pair<const char*, const char*> defaults[] = {{"HOST", "127.0.0.1"}, {"PORT", "5000"}, {"DRY_RUN", "true"}};
  for (const auto& [name, value] : defaults)
    if (!in_environment_any_case(name)) ::setenv(name, value, 0);

  // A linked settings file is written where the link points.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) path = fs::canonical(path);

  if (auto text = read_settings_file_text(path)) {
    if (!platform::value::is_valid_utf8(*text))
      throw std::runtime_error("The settings file " + path.string() + " is not UTF-8 text.");
    const auto lines = _split_settings_lines(*text);
    if (lines.empty()) return;
    const std::string rewritten = joined_lines(lines);
    if (rewritten == *text) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_file_error("cannot read the settings file", path, errno);
    write_settings_file(path, rewritten, st.st_mode & 07777, false);
    return;
  }
  // First run: the file holds the management key, so only its owner may read it.
  const std::vector<std::string> lines = {"DRY_RUN=true", "MANAGEMENT_API_KEY=" + _generate_management_key(),
                                          "PERSIST_API_CREDENTIALS=true"};
  write_settings_file(path, joined_lines(lines), 0600, true);
}

std::string _url_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

std::vector<std::string> _served_host_names(std::string_view listen_host, std::string_view bound_address) {
  if (!platform::net::is_loopback_address(bound_address)) return {};
  std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  const std::string own = _url_host(listen_host);
  if (!own.empty() && std::none_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return platform::net::iequals(name, own); }))
    names.push_back(own);
  return names;
}

bool _is_worker_child_start(int argc, char** argv) {
  return argc >= 3 && argv[1] && std::string_view(argv[1]) == WORKER_CHILD_MARKER;
}

int _run_worker_child(std::istream& in, std::ostream& err) {
  std::string line;
  if (!std::getline(in, line)) {
    err << "No worker job received." << std::endl;
    return 1;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty() || words[0] != "exit" || words.size() > 2) {
    err << "Unknown worker job: " << line << std::endl;
    return 1;
  }
  if (words.size() == 1) return 0;
  char* end = nullptr;
  const long code = std::strtol(words[1].c_str(), &end, 10);
  if (end == words[1].c_str() || *end != '\0' || code < 0 || code > 255) {
    err << "Unknown worker job: " << line << std::endl;
    return 1;
  }
  return static_cast<int>(code);
}

int run_program(int argc, char** argv) {
  // One allocator arena for every thread, set before any thread exists: what
  // one thread frees (a pruned chunk of remembered signals, whose stored text
  // a save made in one of the pool's threads) is reused by whichever thread
  // allocates next, instead of staying in the arena of the thread that made
  // it (resident memory grew by about 20 MB a minute under a steady window).
  ::mallopt(M_ARENA_MAX, 1);
  // A console that nobody reads (a closed pipe) never ends the program: a
  // write to it fails and is forgotten.
  std::signal(SIGPIPE, SIG_IGN);
  const bool worker_child = _is_worker_child_start(argc, argv);
  // Before any thread exists, so that every thread inherits the mask and the
  // stop's signal thread alone takes them (a worker child keeps the defaults).
  if (!worker_child) platform::os::block_stop_signals();
  try {
    _prepare_start(std::cout);
    if (worker_child) return _run_worker_child(std::cin, std::cerr);
    return run_main();
  } catch (const std::exception& e) {
    // A failure that leaves main ends the program without the stop.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace quillmoor::app
