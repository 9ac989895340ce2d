#pragma once
// The dust cleaner: while the runtime setting `auto_close_dust` is on, one
// pass at once and then one pass an hour over every open position of the
// trading wallet. A pass gets rid of the dust: it redeems resolved positions,
// merges positions held on both outcomes of a market back into collateral,
// and sells the other small leftovers through the alert service's close
// (source "dust-cleanup"). Each dust position is looked up again in a fresh
// position list before anything is done with it.
//
// Dust: a size above 0 with a size or a current value below 0.01, or a
// redeemable or mergeable position whatever its size.
//
// Everything runs on the event loop in the one task that runs run(); passes
// handle their positions one after another. A pass acts in the trading mode
// it began in: after a paper/live switch it redeems, merges and closes
// nothing more. The time of the last pass that
// found dust is stored under the meta key "last_dust_cleanup_at".
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/service_interfaces.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

struct Settings;
struct Position;

class DustCleanupTask : public DustCleanupCounter {
 public:
  // Keeps both by reference and reads the stored time of the last cleanup;
  // starts nothing. `service` must outlive the task.
  DustCleanupTask(Settings& settings, AlertServiceInterface& service);
  ~DustCleanupTask() override;
  DustCleanupTask(const DustCleanupTask&) = delete;
  DustCleanupTask& operator=(const DustCleanupTask&) = delete;

  // The cycle loop, until stop(): the setting (runtime configuration first,
  // then the settings), a pass when it is on (a failed pass is logged, "Dust
  // cleanup failed: <error>"), then the hour's wait.
  platform::Task<void> run();
  // Clears the running flag and ends the hour's wait. A pass in progress
  // finishes the position it is handling, records its time and returns.
  void stop();
  // {"last_cleanup_at": <seconds or null>, "cleanup_count": <count>}.
  platform::value::Json get_status() const;
  long long cleanup_count() const override { return _cleanup_count; }

  // One pass.
  platform::Task<void> _cleanup_dust();
  static bool _is_dust(const Position& position);

  Settings& settings;
  AlertServiceInterface& service;
  bool running = false;
  std::optional<std::int64_t> _last_cleanup_at;
  long long _cleanup_count = 0;

 private:
  // Handles one dust position: fetches the positions again and acts on its
  // current record (its own when the fresh list lacks it). Answers whether
  // the 1 s pause follows (after a close attempt). Once the trading mode has
  // switched since `generation` (the pass's), it does nothing (the pass
  // then ends).
  platform::Task<bool> _clean_one(const Position& dust, std::set<std::string>& merged_conditions,
                                  std::uint64_t generation);
  // Waits the hour, or until stop().
  platform::Task<void> _wait_for_next_cycle();

  struct Wake;
  std::unique_ptr<Wake> _wake;
};

}  // namespace quillmoor::app
