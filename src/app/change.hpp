#pragma once
// The one road of every change of what the program keeps (settings,
// credentials, tracked and monitored wallets, lists, statistics it clears),
// and the declaration that every web route and Telegram command makes where
// it is registered: a change, a read, or neither (a trade, a scan, a test),
// the last with its reason.
//
// A change is answered done only once it is on disk: make_change refuses it
// while a state file's last write has failed, applies it, waits for the write
// of each store it touched (changes made together share one write) and, when
// that write fails, puts back what it changed in the stores and the settings
// and refuses it. A refusal (ChangeNotSaved) has changed nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

struct Settings;

enum class DeclaredSide { change, read, neither };

// A route's or a command's side. `why` says, for neither, what it is instead
// and why it keeps nothing of its own (a trade, a scan, a test).
struct Declared {
  DeclaredSide side;
  std::string_view why;

  // The text the router keeps with the route: "change", "read" or
  // "neither: <why>".
  std::string note() const;
  // The declaration a note holds; none for a note that holds none (a route
  // registered without a side).
  static std::optional<Declared> from_note(std::string_view note);
};

inline constexpr Declared A_CHANGE{DeclaredSide::change, {}};
inline constexpr Declared A_READ{DeclaredSide::read, {}};
// Neither a change nor a read; `why` must not be empty.
constexpr Declared neither(std::string_view why) { return Declared{DeclaredSide::neither, why}; }

// Runs `apply` on the change road and answers its result once the change is
// on disk. `apply` makes its changes without waiting on anything outside the
// loop (whatever runs meanwhile would count as part of the change); it
// refuses a change before it changes anything, and what it throws passes on
// (anything it changed before it threw is put back). Throws ChangeNotSaved
// with the state's refusal ("State cannot be saved: <file>: <error>") while a
// state file's last write has failed, before `apply` runs, and when the
// change's own write fails, after everything it changed has been put back.
platform::Task<platform::value::Json> make_change(Settings& settings,
                                                 std::function<platform::Task<platform::value::Json>()> apply);

}  // namespace quillmoor::app
