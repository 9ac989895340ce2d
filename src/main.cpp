// Process entry: sets up logging, serves the web application on the
// settings' host and port (defaults 127.0.0.1 and 5000) and ends with 128 + the signal number on
// SIGINT or SIGTERM, without a graceful shutdown.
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

}  // namespace

int main() {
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

  auto& ctx = platform::loop();
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& error, int sig) {
    if (error) return;
    std::printf("Stop signal received. Stopping the full bot process tree...\n");
    terminate_now(128 + sig);
  });

  const std::string browser_host = (host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;
  std::printf("Open the dashboard in your browser: http://%s:%d/dashboard\n", browser_host.c_str(), port);
  std::fflush(stdout);

  platform::net::Router router;
  router.include(app::routes::health::router());
  platform::net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.graceful_timeout = 3.0;
  platform::net::HttpServer server(std::move(router), options);

  boost::asio::co_spawn(ctx, server.serve(), [](std::exception_ptr e) {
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
  platform::run_loop();
  terminate_now(0);
  return 0;
}
