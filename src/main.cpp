// Process entry: sets up logging, opens the global state store, serves the
// web application on the settings' host and port (defaults 127.0.0.1 and
// 5000) and ends with 128 + the signal number on SIGINT or SIGTERM, without a
// graceful shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config.hpp"
#include "app/executor.hpp"
#include "app/main.hpp"
#include "app/routes/health.hpp"
#include "app/state/state.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/server.hpp"

namespace {

using namespace quillmoor;

// Ends the process at once with `exit_code`: the worker pool is shut down
// without waiting and no shutdown hook runs. Only the first call acts.
void terminate_now(int exit_code) {
  static std::atomic<bool> requested{false};
  if (requested.exchange(true)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  try {
    app::shutdown_shared_executor(false);
  } catch (...) {
  }
  std::_Exit(exit_code);
}

// Starts the server, then shows where the dashboard is (with the port the
// server actually listens on), then serves until the server stops.
platform::Task<void> serve_and_announce(platform::net::HttpServer& server, std::string browser_host) {
  co_await server.start();
  std::printf("Open the dashboard in your browser: http://%s:%u/dashboard\n", browser_host.c_str(),
              static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  co_await server.serve();
}

}  // namespace

int main() {
  // A console that nobody reads (a closed pipe) never ends the program: a
  // write to it fails and is forgotten.
  std::signal(SIGPIPE, SIG_IGN);
  // The desktop program never stops for a missing settings file in the
  // working folder unless the user asked for that by defining the variable.
  if (!std::getenv("QUILLMOOR_ALLOW_MISSING_DOTENV")) setenv("QUILLMOOR_ALLOW_MISSING_DOTENV", "1", 0);
  if (int status = app::load_settings_at_start(); status != 0) return status;
  app::setup_logging(app::settings().log_level);

  const std::string host = app::settings().host;
  const auto port = app::settings().port;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "Invalid settings:\n  port: %lld is not a port number\n", static_cast<long long>(port));
    return 1;
  }

  // The global state store. A state file that is there but cannot be read
  // stops the start, so that it is never written over.
  try {
    app::StateStore::open(app::settings().state_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  auto& ctx = platform::loop();
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& error, int sig) {
    if (error) return;
    std::printf("Stop signal received. Stopping the full bot process tree...\n");
    terminate_now(128 + sig);
  });

  const std::string browser_host = (host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;

  platform::net::Router router;
  router.include(app::routes::health::router());
  platform::net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.graceful_timeout = 3.0;
  platform::net::HttpServer server(std::move(router), options);

  boost::asio::co_spawn(ctx, serve_and_announce(server, browser_host), [](std::exception_ptr e) {
    if (!e) terminate_now(0);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      platform::get_logger("app.main").error("The web server could not run: {}", ex.what());
    } catch (...) {
    }
    // The server could not start (for example its address is taken): the
    // program ends as on an exit request.
    terminate_now(130);
  });
  // A handler that throws ends only what it was doing: the loop runs on.
  for (;;) {
    try {
      platform::run_loop();
      break;
    } catch (const std::exception& e) {
      platform::get_logger("app.main").error("Unhandled error in the event loop: {}", e.what());
    } catch (...) {
      platform::get_logger("app.main").error("Unhandled error in the event loop");
    }
  }
  terminate_now(0);
  return 0;
}
