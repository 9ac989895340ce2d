#pragma once
// Named long-lived tasks on the event loop: spawn, list, cancel, bounded wait.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/task.hpp"

namespace quillmoor::platform {

class TaskRegistry {
 public:
  // The registry spawns on loop().
  TaskRegistry();
  ~TaskRegistry();
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Starts `task` under `name`. Several tasks may share a name. An exception
  // that ends a task (other than its cancellation) is logged at error level.
  void spawn(std::string name, Task<void> task);

  // Names of the tasks still running, in spawn order.
  std::vector<std::string> names() const;
  bool running(const std::string& name) const;
  std::size_t size() const;

  // Requests cancellation of every task with this name; false when none runs.
  bool cancel(const std::string& name);
  void cancel_all();

  // Waits until every task (or the named ones) has ended, at most `bound`.
  // Answers true when they all ended in time.
  Task<bool> wait_all(std::chrono::steady_clock::duration bound);
  Task<bool> wait(const std::string& name, std::chrono::steady_clock::duration bound);

 private:
  struct State;
  static Task<bool> wait_impl(std::shared_ptr<State> st, std::optional<std::string> name,
                              std::chrono::steady_clock::duration bound);
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor::platform
