#pragma once
// The program's start and the application it serves:
//  - logging set-up with the redaction filter (logging.cpp);
//  - the process entry: root process id, the settings file's values in the
//    environment, first-run settings, the stop signals, the web server's run
//    and the exit codes, and the worker-child start (entry.cpp);
//  - the once-only stop of the process tree (stop.cpp);
//  - the application's assembly: the global state store with the stored
//    credentials and runtime configuration applied to the settings, the
//    service graph, the routes and static files (assembly.cpp);
//  - the lifespan of the background services: their start-up and their
//    bounded shutdown (lifespan.cpp).
#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dependencies.hpp"
#include "app/service_interfaces.hpp"
#include "platform/log/log.hpp"
#include "platform/net/router.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::platform {
class TaskRegistry;
}

namespace quillmoor::app {

using Json = platform::value::Json;

// Settings, StateStore, AlertService and GlobalRiskController: app/dependencies.hpp.
class DustCleanupTask;
class UserWSManager;

// ==== logging (logging.cpp) ===========================================================

// Logger names of the outside-service clients whose levels the set-up limits.
inline constexpr const char* ASYNC_HTTP_LOGGER = "platform.net.http";
inline constexpr const char* CLOB_CLIENT_LOGGER = "clob_client";
inline constexpr const char* CLOB_HTTP_HELPERS_LOGGER = "clob_client.http_helpers";

// Masks wallet addresses ("0x" + 40 hex digits) and the values of the
// sensitive query parameters user, address, wallet, api_key, key, token,
// secret and passphrase.
std::string _redact_text(std::string_view text);

// Redacts the template and every text argument of the record; always true.
bool _redact_log_record(platform::LogRecord& record);

class SensitiveDataFilter : public platform::Filter {
 public:
  bool filter(platform::LogRecord& record) override { return _redact_log_record(record); }
};

// Installs the one console handler on the root logger at `log_level` with the
// colour formatter and the redaction filter, and the client loggers' limits.
// Safe to call again (tests): the previous handler is replaced.
std::shared_ptr<platform::Handler> setup_logging(std::string_view log_level,
                                                 std::shared_ptr<platform::Handler> handler = nullptr);

// ==== process entry (entry.cpp) =========================================================
//
// Start, in this order: SIGINT, SIGTERM and SIGHUP are blocked (they are
// taken by the stop's signal thread later); QUILLMOOR_ROOT_PID is set when
// absent; the settings file is decided and its entries go into the
// environment. A worker-child
// start then runs its job and ends. Otherwise main: the first-run defaults of
// the environment, the stop signals' handler, the settings as they stand,
// the lock of every folder the program writes (held for the process's life;
// a second program on one of them stops there, naming the folder and the
// holder's process id, before it has written anything), the first-run
// settings file, the settings record, and the web server's run.
//
// Exit codes: 0 when the server's run ends by itself; 130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP (the stop, stop.cpp); 1 when the start fails (the
// settings, a folder in use or not lockable, a file that cannot be written,
// the application's assembly or start-up, or the listening address) or an
// error escapes main.

// The marker of a worker-child start: followed by at least one argument.
inline constexpr const char* WORKER_CHILD_MARKER = "--worker-child";

// The program: everything above. Answers the exit code when it returns.
int run_program(int argc, char** argv);

// The start's first steps, before anything else reads the settings:
// _set_root_pid, _decide_settings_file, _load_env_file.
void _prepare_start(std::ostream& out);
// QUILLMOOR_ROOT_PID = the own process id, unless the variable exists.
void _set_root_pid();
// Decides the settings file once, before it is read: the first-run default
// QUILLMOOR_USE_USER_DATA_DIR ("1", when absent) applies to its reading too,
// so that the file whose entries go into the environment is the one that the
// first-run step and the settings use, and its PORT, HOST and DRY_RUN come
// before the first-run defaults.
void _decide_settings_file();
// When the settings file (env_file_path()) exists: each of its entries whose
// name is not yet in the environment goes there (the last line of a name
// wins), then "Loaded .env from <path>" is written on `out`. A file that
// cannot be read throws.
void _load_env_file(std::ostream& out);
// The first-run defaults of the environment: QUILLMOOR_ALLOW_MISSING_DOTENV
// and QUILLMOOR_USE_USER_DATA_DIR ("1"), then HOST ("127.0.0.1"), PORT
// ("5000") and DRY_RUN ("true"), each only when absent (the three settings
// keys in any letter case). Nothing is written.
void _set_first_run_defaults();
// First-run settings: _set_first_run_defaults, the user data folder, then the
// settings file. A missing one is created with the three first-run lines,
// mode 0600, in one step. An existing one is rewritten, in one step and with
// its mode kept, only when its line ends are not all "\n" or its last line
// has none; an empty one stays as it is. One that holds a secret (a line of a
// secret key with a value) and that others may read is made 0600 first, on
// the descriptor it was read from, with a warning. A file that cannot be
// read, is no regular file or is not UTF-8 throws; one that cannot be
// written throws naming the file and the error, and leaves no temporary file.
void _ensure_first_run_env();
// A new management key: 24 random bytes, URL-safe Base64 without padding.
std::string _generate_management_key();
// The lines of a text split at "\r\n", "\r" and "\n" (a break at the very end
// starts no further line).
std::vector<std::string> _split_settings_lines(std::string_view text);

// A host as a URL and a Host header write it: an IPv6 address in brackets,
// anything else as it is.
std::string _url_host(std::string_view host);
// The Host names the server answers to while it listens on `bound_address`
// (the address the listener was bound to, without brackets), given as
// `listen_host` (the HOST setting as written). On this machine alone (a
// loopback address: 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, whatever spelling
// or name of HOST led there): localhost, 127.0.0.1 and [::1], and HOST as
// written when it is none of them (the name the dashboard's address gives),
// so that a page whose own name was made to point at this machine is
// refused. On any other address none: every Host is served.
std::vector<std::string> _served_host_names(std::string_view listen_host, std::string_view bound_address);

// A folder the program writes: `ours` when the start makes it where it is
// missing (the settings file's folder is not: a settings file named in a
// folder that does not exist fails its write, naming it).
struct WrittenFolder {
  std::filesystem::path path;
  bool ours = true;
};
// Holds each of `folders` for the life of the process, in their order (see
// entry.cpp); a folder another program holds stops the start, named on
// stderr. Answers the exit code of a start that stops (0: go on).
int hold_written_folders(const std::vector<WrittenFolder>& folders, bool make);

// Whether the arguments mark a worker-child start.
bool _is_worker_child_start(int argc, char** argv);
// The worker child's bootstrap: reads one job line and runs it. The one job
// is "exit" with an optional exit code (0 to 255, default 0), which answers
// that code. No job, or another one, is reported on `err` and answers 1.
int _run_worker_child(std::istream& in, std::ostream& err);

// ==== the stop (stop.cpp) ===============================================================
//
// The first stop request wins: it kills every process started from this one
// (SIGKILL, found through /proc; QUILLMOOR_ROOT_PID never widens it), flushes
// the state stores (at most 5 s), shuts the worker pool down without waiting
// and ends the process at once with the code. A later request returns at
// once and does nothing. Nothing else runs: no shutdown of the services.

void _terminate_process_tree_now(int exit_code = 130);
// Kills the processes started from this one, without waiting.
void _request_process_tree_kill();
// Starts the thread that takes the stop signals: SIGINT prints "Ctrl+C
// received. Stopping the full bot process tree..." when typed at the
// terminal, else "Stop signal received. Stopping the full bot process
// tree...", and stops with 130; SIGTERM prints the second line and stops with
// 143; SIGHUP (the terminal closed) stops with 129 and prints nothing.
void _install_signal_shutdown_handler();

// Marks the event loop as being run by the main thread while alive, so that
// a stop from another thread flushes the state stores through the loop.
class ServingLoop {
 public:
  ServingLoop();
  ~ServingLoop();
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;
};

namespace main_testing {
// Replaces the process's exit by `hook` (empty: the real exit); the stop then
// returns after calling it.
void set_exit_hook(std::function<void(int)> hook);
// Makes the next stop request the first again.
void reset_stop();
}  // namespace main_testing

// ==== services the lifespan starts and stops ==========================================

// A service whose work is one loop, run as a background task until stop().
class BackgroundLoop {
 public:
  virtual ~BackgroundLoop() = default;
  virtual platform::Task<void> run() = 0;
  // Clears the running flag; returns at once.
  virtual void stop() = 0;
};

// The strategy runner: runs each strategy as a task of its own.
class StrategyRunnerService : public BackgroundLoop {
 public:
  // Stops each strategy and awaits each one's close.
  virtual platform::Task<void> close() = 0;
  // Passed on to each strategy that takes one.
  virtual void set_telegram_notifier(std::shared_ptr<TelegramNotifier> notifier) = 0;
};

// The Telegram poller: polls for updates while running (run() returns at
// once without a bot token) and sends the notices.
class TelegramPollerService : public BackgroundLoop, public TelegramNotifier {};

// The risk monitor's switch.
class RiskMonitorSwitch {
 public:
  virtual ~RiskMonitorSwitch() = default;
  // Starts the monitor task and returns.
  virtual void start() = 0;
  // Cancels the monitor task without waiting for it.
  virtual platform::Task<void> stop() = 0;
};

// What the lifespan uses of the alert service.
class ServiceLifecycle {
 public:
  virtual ~ServiceLifecycle() = default;
  // Builds the user feed when there is none and the order-book API
  // credentials are known now; answers whether it built one.
  virtual bool _ensure_user_ws_manager() = 0;
  // Starts the market feed's connection task and returns.
  virtual platform::Task<void> start_market_feed() = 0;
  // Starts the user feed the same way when the service holds one; answers
  // whether it did.
  virtual platform::Task<bool> start_user_feed() = 0;
  virtual bool is_dry_run() const = 0;
  // The portfolio snapshot.
  virtual platform::Task<Json> portfolio_status() = 0;
  // Closes the market gateway, stops the feeds and flushes every state store.
  virtual platform::Task<void> close() = 0;
};

// Builders of the services that come with their own modules. An empty one
// means the service is not built yet: the assembly makes none and the
// lifespan starts none.
using StrategyRunnerFactory = std::function<std::shared_ptr<StrategyRunnerService>(Settings&, AlertService&)>;
// The poller gets the runner's command face (null without a runner or when
// the runner has none).
using TelegramPollerFactory =
    std::function<std::shared_ptr<TelegramPollerService>(Settings&, AlertService&, StrategyRunnerControl*)>;
// Refreshes the model catalog cache beside the state store's file; raises
// its failures.
using ModelCatalogRefresh = std::function<platform::Task<void>(std::shared_ptr<StateStore>)>;
// The derivation of the order-book API credentials (force_refresh second).
using CredentialBootstrap = std::function<platform::Task<bool>(Settings&, bool)>;

// ==== lifespan (lifespan.cpp) ===========================================================

struct LifespanParts {
  Settings* settings = nullptr;
  // The global store the assembly opened.
  std::shared_ptr<StateStore> state_store;
  std::shared_ptr<ServiceLifecycle> service;
  std::shared_ptr<RiskMonitorSwitch> risk_controller;
  std::shared_ptr<StrategyRunnerService> strategy_runner;  // null: not built yet
  std::shared_ptr<TelegramPollerService> telegram_poller;  // null: not built yet
  std::shared_ptr<BackgroundLoop> dust_cleanup_task;
  ModelCatalogRefresh refresh_model_catalog;  // empty: no refresh task
  CredentialBootstrap ensure_clob_api_credentials;  // empty: ensure_clob_api_credentials
};

class Lifespan {
 public:
  static constexpr double OPENROUTER_MODEL_REFRESH_INTERVAL_SECONDS = 3600.0;

  explicit Lifespan(LifespanParts parts);
  ~Lifespan();
  Lifespan(const Lifespan&) = delete;
  Lifespan& operator=(const Lifespan&) = delete;

  // Starts the catalog refresh, derives the order-book API credentials (and
  // builds the user feed they allow), starts the tasks "telegram_poller"
  // (with a bot token), "strategy_runner" and "dust_cleanup", logs "Starting
  // background services...", starts the risk monitor and the feeds, and in
  // live mode with wallet key and funder logs one portfolio check. Only the
  // portfolio check is guarded; any other failure ends the start-up.
  platform::Task<void> startup();
  // Stops the poller, the runner and the cleaner, cancels the refresh and the
  // unfinished tasks, waits up to task_wait_seconds for the tasks and up to
  // refresh_wait_seconds for the refresh, then runs the runner's close, the
  // risk monitor's stop and the service's close at once (their errors are
  // dropped). Each step is guarded: an error is logged as "Unexpected error
  // during shutdown: <error>" and the later steps still run. Ends with
  // "Shutdown complete.", also when cancelled.
  platform::Task<void> shutdown();

  // Refreshes the catalog, then sleeps the interval after each attempt,
  // until cancelled.
  platform::Task<void> _openrouter_model_refresh_loop();

  // The background tasks still running, in the order they were started.
  std::vector<std::string> task_names() const;
  bool refresh_running() const;

  double task_wait_seconds = 2.0;
  double refresh_wait_seconds = 2.0;

 private:
  platform::Task<void> _portfolio_check();

  LifespanParts _parts;
  std::unique_ptr<platform::TaskRegistry> _openrouter_model_refresh_task;
  std::unique_ptr<platform::TaskRegistry> _tasks;
};

// ==== assembly (assembly.cpp) ===========================================================

// The 80 runtime-configuration keys, in order (all but whale_min_profit_pct
// are settings keys).
const std::vector<std::string>& runtime_config_fields();
// Stored runtime-configuration keys removed at every start, besides those
// ending in a secret suffix or beginning with "ziva_".
const std::vector<std::string>& deprecated_runtime_keys();
const std::vector<std::string>& version_keys();

// Where the assembly looks for its files, and the builders of the services
// that come with their own modules.
struct AssemblyOptions {
  // The installation root: the application's files are in its folder "app"
  // (the static files in "app/static", which must exist), the front-end
  // build in "frontend/dist".
  std::filesystem::path installation_root;
  StrategyRunnerFactory make_strategy_runner;
  TelegramPollerFactory make_telegram_poller;
  ModelCatalogRefresh refresh_model_catalog;
  CredentialBootstrap ensure_clob_api_credentials;  // empty: the real derivation
  // Empty: the real user feed.
  std::function<std::shared_ptr<UserWSManager>(const std::string&, const std::string&, const std::string&,
                                               const std::string&)>
      make_user_feed;
};

// The program's choices: the installation root is bundle_root(), and every
// service that has landed is wired here.
AssemblyOptions default_assembly_options();


// Everything the web server serves and the background services run on. The
// objects live as long as the application; the lifespan is torn down first.
struct Application {
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  std::string title = "Quillmoor";
  std::string version = "0.1.0";
  Json initial_runtime_config = Json::object();
  Settings* settings = nullptr;
  std::shared_ptr<StateStore> state_store;
  std::shared_ptr<AlertService> service;
  std::shared_ptr<GlobalRiskController> risk_controller;
  std::shared_ptr<StrategyRunnerService> strategy_runner;
  std::shared_ptr<TelegramPollerService> telegram_poller;
  std::shared_ptr<DustCleanupTask> dust_cleanup_task;
  // What the routes reach (app/dependencies.hpp).
  AppState state;
  platform::net::Router router;
  // (mount name, folder) of the static mounts, in the order registered.
  std::vector<std::pair<std::string, std::filesystem::path>> static_mounts;
  std::unique_ptr<Lifespan> lifespan;
};

// Builds the application once, on the event loop's thread: logging, the seed
// of the runtime configuration, the global state store, the stored
// credentials, the wallet-mode check, the persisted runtime configuration
// (seeded, cleaned, synced into `settings`), the service graph, the routes
// and the static mounts. Starts nothing but the stores' writers. Throws when
// a step fails (the static folder missing among them); the wallet-mode check
// and each setting of the sync log their failures and go on.
std::unique_ptr<Application> load_application(Settings& settings, AssemblyOptions options);

// Steps of the assembly, open to tests.
// {key: value} of the runtime keys the settings have, in list order.
Json _initial_runtime_config(const Settings& settings);
// Warns when the funder is not the wallet key's address.
void _check_wallet_mode(const Settings& settings);
// Seeds, cleans and syncs the stored runtime configuration.
void _sync_persisted_runtime_config(StateStore& state_store, Settings& settings, const Json& initial_runtime_config);

}  // namespace quillmoor::app
