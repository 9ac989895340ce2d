// Process entry: sets up logging, runs the event loop, and ends with
// 128 + the signal number on SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "app/config.hpp"
#include "app/executor.hpp"
#include "app/main.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"

int main() {
  using namespace quillmoor;
  if (int status = app::load_settings_at_start(); status != 0) return status;
  app::setup_logging(app::settings().log_level);

  auto& ctx = platform::loop();
  int exit_code = 0;
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    exit_code = 128 + sig;
    ctx.stop();
  });
  platform::get_logger("app.main").info("Quillmoor started.");
  platform::run_loop();
  app::shutdown_shared_executor(false);
  return exit_code;
}
