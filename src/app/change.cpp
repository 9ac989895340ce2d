/*
 * Applies a change, waits until it is stored and undoes it if that fails. A change passes through
 * fixed stages: refusal while state is unsaved, a snapshot of the settings, the change itself, a
 * second snapshot, then the wait for the write. The two snapshots tell which settings the change
 * moved, while StateChange does the same for the stores. Declarations are turned to and from the
 * text kept with a route.
 */
#include "app/change.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/state/state.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "platform/loop.hpp"

namespace quillmoor::app {

using platform::value::Json;

namespace {

platform::Logger& log() { return platform::get_logger("app.change"); }

// Every setting's value, in key order.
std::vector<Json> settings_values(const Settings& settings) {
  std::vector<Json> out;
  out.reserve(Settings::keys().size());
  // The position in the list stands for the key, so two snapshots can be compared index by index;
  // a setting without a value is held as null.
  for (const auto& key : Settings::keys()) out.push_back(settings.get(key.name).value_or(Json()));
  return out;
}

// Puts back every setting the change moved from `before` to `after`, unless
// another road has set it since; all at once, as the rules between keys hold
// for the whole record.
void put_back_settings(Settings& settings, const std::vector<Json>& before, const std::vector<Json>& after) {
  const std::vector<Json> now = settings_values(settings);
  Json patch = Json::object();
  // If the change moved a value from 1 to 2, it returns to 1 only while it still reads 2; a 3 set
  // meanwhile stays.
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i] && now[i] == after[i]) patch[std::string(Settings::keys()[i].name)] = before[i];
  if (patch.empty()) return;
  try {
    settings.apply_patch(patch);
  } catch (const SettingsError& e) {
    // Logged and not thrown, so that the caller still reports the failure that led here.
    log().error("Settings could not be put back after a change that was not saved: {}", platform::error_text(e));
  }
}

}  // namespace

std::string Declared::note() const {
  switch (side) {
    case DeclaredSide::change:
      return "change";
    case DeclaredSide::read:
      return "read";
    case DeclaredSide::neither:
      return "neither: " + std::string(why);
  }
  return {};
}

// The reason is a view into the note, not a copy: the note's text must outlive the result. A bare
// "neither: " holds no reason and gives none.
std::optional<Declared> Declared::from_note(std::string_view note) {
  if (note == "change") return A_CHANGE;
  if (note == "read") return A_READ;
  constexpr std::string_view prefix = "neither: ";
  if (note.size() > prefix.size() && note.starts_with(prefix)) return neither(note.substr(prefix.size()));
  return std::nullopt;
}

platform::Task<Json> make_change(Settings& settings, std::function<platform::Task<Json>()> apply) {
  // A change that cannot be stored would be gone at the next start.
  refuse_change_while_state_unsaved();
  const std::vector<Json> before = settings_values(settings);
  StateChange change;
  Json result;
  std::exception_ptr failure;
  try {
    auto applying = apply();
    result = co_await std::move(applying);
  } catch (...) {
    // Kept for later, so that the steps below run for a failed change as well.
    failure = std::current_exception();
  }
  // Collection ends and the second snapshot is taken before the wait for the write. What others
  // change during that wait is then not taken for part of this change.
  change.stop();
  const std::vector<Json> after = settings_values(settings);
  const auto put_back = [&] {
    change.put_back();
    put_back_settings(settings, before, after);
  };
  if (failure) {
    put_back();
    std::rethrow_exception(failure);
  }
  try {
    auto writing = change.saved();
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  // A cancelled wait does not show that the write failed, so the change stays in place and the
  // cancellation passes on.
  if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
  put_back();
  // While the state still counts as unsaved this throws its own refusal; otherwise the text is
  // built from the caught failure below.
  refuse_change_while_state_unsaved();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    throw ChangeNotSaved(std::string("State cannot be saved: ") + platform::error_text(e));
  }
}

}  // namespace quillmoor::app
