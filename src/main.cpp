// Process entry: sets up logging, serves the web application on HOST/PORT
// (defaults 127.0.0.1 and 5000) and ends with 128 + the signal number on
// SIGINT or SIGTERM, without a graceful shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/executor.hpp"
#include "app/main.hpp"
#include "app/routes/health.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"
#include "platform/net/server.hpp"

namespace {

using namespace quillmoor;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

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
  const char* level = std::getenv("LOG_LEVEL");
  if (!level) level = std::getenv("log_level");
  app::setup_logging(level ? level : "INFO");

  const std::string host = env_or("HOST", "127.0.0.1");
  const std::string port_text = env_or("PORT", "5000");
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    std::fprintf(stderr, "Invalid PORT: %s\n", port_text.c_str());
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
