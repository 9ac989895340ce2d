// The process entry: start, first-run settings, the web server's run, the
// worker-child start.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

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
#include <optional>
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
#include "platform/crypto/random.hpp"
#include "platform/file_read.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/address.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/server.hpp"
#include "platform/os/process_lock.hpp"
#include "platform/os/signals.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

extern char** environ;

namespace quillmoor::app {

namespace fs = std::filesystem;

namespace {

// An error's whole text as one line on standard error.
void print_error_line(const std::exception& e) {
  const std::string line = platform::error_text(e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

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

// Writes the settings file `target` in one step, as every file the program
// makes is written (state_file_system().new_file): over it (replace), or only
// when it does not exist (answers false, leaving everything as it was, when
// it does). A failure leaves `target` as it was and no temporary file behind,
// and throws naming the file and the error.
bool write_settings_file(const fs::path& target, std::string_view bytes, mode_t mode, bool replace) {
  try {
    check_written_folder(target.parent_path());
    return state_file_system().new_file(target, bytes, mode, replace);
  } catch (const std::exception& e) {
    throw std::runtime_error("The settings file " + target.string() + " cannot be written: " + platform::error_text(e));
  }
}

// The settings file as it is written: where a link to it points.
fs::path written_settings_file() {
  fs::path path = env_file_path();
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) path = fs::canonical(path);
  return path;
}

// The names of the secret settings that the settings file's text gives a
// value, as the file spells them.
std::vector<std::string> secrets_in_settings_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> names;
  for (const auto& [key, value] : parse_env_file(text)) {
    if (value.empty()) continue;
    const SettingKey* found = Settings::find_key_any_case(key);
    if (found && found->secret && std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  }
  return names;
}

struct SettingsFileRead {
  std::string text;
  mode_t mode = 0;
};

// The settings file's text and mode; none when there is no file. One that
// holds a secret and that other users may read is made 0600 on the
// descriptor it was read from (never on what the path names a moment later),
// with a warning, as the key file is.
std::optional<SettingsFileRead> read_settings_file_privately(const fs::path& path) {
  mode_t mode = 0;
  auto keep_private = [&](int fd, const struct stat& st, std::string_view text) {
    mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return;
    const auto secrets = secrets_in_settings_text(text);
    if (secrets.empty()) return;
    std::string named = secrets.size() == 1 ? "a secret (" : "secrets (";
    for (std::size_t i = 0; i < secrets.size(); ++i) named += (i ? ", " : "") + secrets[i];
    named += ")";
    const std::string shown_mode = fmt::format("{:04o}", static_cast<unsigned>(mode));
    if (::fchmod(fd, 0600) != 0) {
      entry_log().warning("The settings file {} holds {} and is open to other users (mode {}); its mode cannot be "
                          "made 0600: {}",
                          path.string(), named, shown_mode, std::string(std::strerror(errno)));
      return;
    }
    entry_log().warning("The settings file {} holds {} and was open to other users (mode {}); its mode is now 0600",
                        path.string(), named, shown_mode);
    mode = 0600;
  };
  using Outcome = platform::FileRead::Outcome;
  platform::FileRead file = platform::read_regular_file(path, std::size_t{1} << 20, keep_private);
  if (file.outcome == Outcome::read) return SettingsFileRead{std::move(file.text), mode};
  if (file.outcome == Outcome::open_failed && file.error == ENOENT) return std::nullopt;
  // Any other failure is told as the settings' own read tells it.
  (void)read_settings_file_text(path);
  throw std::runtime_error("The settings file " + path.string() + " cannot be read.");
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
    print_error_line(e);
    _terminate_process_tree_now(1);
    co_return;
  }
  try {
    auto starting = app->lifespan->startup();
    co_await std::move(starting);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    entry_log().error("Application startup failed: {}", platform::error_text(e));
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
    listen_error = platform::error_text(e);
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

std::vector<WrittenFolder> written_folders(const Settings& s) {
  std::vector<WrittenFolder> out;
  auto add = [&out](const fs::path& folder, bool ours) {
    fs::path full = fs::absolute(folder.empty() ? fs::path(".") : folder).lexically_normal();
    if (!full.has_filename() && full.has_parent_path() && full != full.root_path()) full = full.parent_path();
    for (const auto& known : out)
      if (known.path == full) return;
    out.push_back({full, ours});
  };
  add(s.state_path.parent_path(), true);
  add(s.trading_history_path.parent_path(), true);
  add(StrategyStateStore::path_for("copy_trading").parent_path(), true);
  add(runtime_path_location(AI_MODEL_HEALTH_FILE).parent_path(), true);
  add(user_data_dir_path(), true);
  add(written_settings_file().parent_path(), false);
  return out;
}

void print_folder_in_use(const fs::path& folder, pid_t holder) {
  std::fprintf(stderr, "%s; this start stops before reading or writing any state.\n",
               folder_in_use_text(folder, holder).c_str());
}

}  // namespace

// Every folder the program writes belongs to one program at a time: each is
// held, the folder itself, for the life of the process. Every start takes
// them in one order, the order of `folders`: a folder that is missing is made
// first when `make` (and it is the program's own); without `make` the call
// stops at the first one missing and leaves it and the rest, in order, to the
// call that makes them (a folder after it that another program holds stops
// the start at once, before anything is made). So of two starts at once the
// one that holds the first folder they both reach holds the ones after it
// too, and the other stops there, naming it. (A call that held the folders after a missing one first
// could hold one the other start needs while that one held the missing one,
// just made, and both would stop.) A folder of another program's is left
// where it is missing. A second program on one of them stops here, before it
// has written anything. Answers the exit code of a start that stops.
int hold_written_folders(const std::vector<WrittenFolder>& folders, bool make) {
  const fs::path user_data = fs::absolute(user_data_dir_path()).lexically_normal();
  bool stopped = false;  // at a missing folder, without `make`
  for (const auto& folder : folders) {
    std::error_code ec;
    if (stopped) {
      // Only looked at, not taken (a look takes no lock out of order): a
      // folder that another program holds stops the start before it makes
      // anything.
      const pid_t holder = platform::os::folder_lock_holder(folder.path);
      if (holder > 0 && holder != ::getpid()) {
        print_folder_in_use(folder.path, holder);
        return 1;
      }
      continue;
    }
    if (!fs::exists(folder.path, ec)) {
      if (!folder.ours) continue;
      if (!make) {
        stopped = true;
        continue;
      }
      try {
        // The user data folder is made as user_data_dir() makes it (which
        // the key file's folder rule asks after); every folder its owner's alone.
        if (folder.path == user_data)
          user_data_dir();
        else
          create_private_folders(folder.path);
      } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "The data folder %s cannot be made: %s\n", folder.path.c_str(),
                     e.code().message().c_str());
        return 1;
      }
    }
    const FolderHold hold = hold_written_folder(folder.path);
    switch (hold.outcome) {
      case FolderHold::Outcome::held:
        continue;
      case FolderHold::Outcome::taken:
        print_folder_in_use(folder.path, hold.holder);
        return 1;
      case FolderHold::Outcome::failed:
        break;
    }
    std::fprintf(stderr, "The data folder %s cannot be locked for this program: %s\n", folder.path.c_str(),
                 std::strerror(hold.error));
    return 1;
  }
  return 0;
}

namespace {

// The lock file beside the state file that releases before this one held:
// taken too, so that such a release started beside this one stops.
int hold_state_lock_file(const Settings& s) {
  const fs::path state_file = fs::absolute(s.state_path).lexically_normal();
  const fs::path lock_file = state_file.parent_path() / (state_file.stem().string() + ".lock");
  const platform::os::ProcessLock lock = platform::os::lock_for_process_life(lock_file);
  switch (lock.outcome) {
    case platform::os::ProcessLock::Outcome::held:
      return 0;
    case platform::os::ProcessLock::Outcome::taken:
      print_folder_in_use(state_file.parent_path(), lock.holder);
      return 1;
    case platform::os::ProcessLock::Outcome::failed:
      break;
  }
  std::fprintf(stderr, "The data folder %s cannot be locked for this program (%s): %s\n",
               state_file.parent_path().c_str(), lock_file.c_str(), std::strerror(lock.error));
  return 1;
}

// The start up to the settings record: nothing is written before every
// folder the program writes is held. Answers the exit code of a start that
// stops (0: go on).
int prepare_settings_and_folders() {
  // The settings as they stand, only read: the folders the program writes.
  Settings planned;
  try {
    planned = Settings::load(env_file_path());
  } catch (const SettingsError& e) {
    std::cerr << e.text_with_places() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << platform::error_text(e) << std::endl;
    return 1;
  }
  const auto folders = written_folders(planned);
  // The folders up to the first that is missing: nothing is made before
  // the settings file's check.
  if (int status = hold_written_folders(folders, false); status != 0) return status;
  // The check for a settings file in the working folder, which may copy
  // the example file there (the folders held as far as they are there).
  try {
    ensure_env_file(std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << platform::error_text(e) << std::endl;
    return 1;
  }
  if (int status = hold_written_folders(folders, true); status != 0) return status;
  if (int status = hold_state_lock_file(planned); status != 0) return status;
  // From here on every write checks that its folder is held.
  guard_written_folders(true);
  _ensure_first_run_env();
  if (int status = load_settings_at_start(); status != 0) return status;
  // The settings file the first run made, or the working folder's copy of
  // the example, may name other folders: those are held as well.
  return hold_written_folders(written_folders(settings()), true);
}

// main: the first-run defaults, stop signals, the folders held, the
// first-run settings file, the settings record, the run.
int run_main() {
  _set_first_run_defaults();
  // On Linux there is no console control handler and no key watcher (the
  // terminal's mode is never changed): the stop signals stand for both.
  _install_signal_shutdown_handler();

  if (int status = prepare_settings_and_folders(); status != 0) return status;
  const std::string host = settings().host;
  const auto port = settings().port;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "Invalid settings:\n  port: %lld is not a port number\n", static_cast<long long>(port));
    return 1;
  }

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
      print_error_line(ex);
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
      entry_log().error("Unhandled error in the event loop: {}", platform::error_text(e));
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
  // A settings key is one name in any case, as the settings read it: its last
  // line wins, under that line's spelling, and an environment variable of
  // the name in any case keeps it out. Other names are taken as written.
  struct Line {
    std::string key;
    std::string value;
    bool setting;
  };
  std::vector<Line> last;  // first appearance order, last line
  std::map<std::string, std::size_t> at;
  for (auto& [key, value] : parse_env_file(body)) {
    if (key.empty() || key.find('=') != std::string::npos) continue;
    const SettingKey* setting = Settings::find_key_any_case(key);
    const std::string name = setting ? std::string(setting->name) : key;
    Line line{key, value, setting != nullptr};
    if (auto it = at.find(name); it != at.end()) {
      last[it->second] = std::move(line);
    } else {
      at[name] = last.size();
      last.push_back(std::move(line));
    }
  }
  for (const Line& line : last) {
    if (line.setting ? in_environment_any_case(line.key) : in_environment(line.key.c_str())) continue;
    ::setenv(line.key.c_str(), line.value.c_str(), 0);
    note_copied_from_settings_file(line.key);
  }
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

void _set_first_run_defaults() {
  set_if_absent("QUILLMOOR_ALLOW_MISSING_DOTENV", "1");
  set_if_absent("QUILLMOOR_USE_USER_DATA_DIR", "1");
  // The listening address defaults to this machine alone: the API takes a
  // wallet key over plain HTTP.
  const std::pair<const char*, const char*> defaults[] = {{"HOST", "127.0.0.1"}, {"PORT", "5000"}, {"DRY_RUN", "true"}};
  for (const auto& [name, value] : defaults)
    if (!in_environment_any_case(name)) ::setenv(name, value, 0);
}

void _ensure_first_run_env() {
  _set_first_run_defaults();
  user_data_dir();
  // A linked settings file is written where the link points.
  const fs::path path = written_settings_file();
  if (auto file = read_settings_file_privately(path)) {
    if (!platform::value::is_valid_utf8(file->text))
      throw std::runtime_error("The settings file " + path.string() + " is not UTF-8 text.");
    const auto lines = _split_settings_lines(file->text);
    if (lines.empty()) return;
    const std::string rewritten = joined_lines(lines);
    if (rewritten == file->text) return;
    write_settings_file(path, rewritten, file->mode, true);
    return;
  }
  // First run: the file holds the management key, so only its owner may read it.
  const std::vector<std::string> lines = {"DRY_RUN=true", "MANAGEMENT_API_KEY=" + _generate_management_key(),
                                          "PERSIST_API_CREDENTIALS=true"};
  write_settings_file(path, joined_lines(lines), 0600, false);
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
    print_error_line(e);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace quillmoor::app
