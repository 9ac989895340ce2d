/*
 * Resolves file and folder paths from environment variables first, then from the packaged flag or
 * the source root, and tracks which folders this process made and which it has locked. A path
 * question runs from `env_value` through `expand_user` or `is_packaged` to a joined path; only the
 * variants that go through `user_data_dir` touch the disk to create something. Created folders are
 * remembered by canonical path, locked ones by device and inode, each registry under its own
 * mutex. `hold_written_folder` fills the lock registry, and `check_written_folder` consults it
 * before later writes once `guard_written_folders` has turned it on.
 */
#include "app/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/process_lock.hpp"
#include "quillmoor_build.hpp"

#ifndef QUILLMOOR_SOURCE_ROOT
#error "QUILLMOOR_SOURCE_ROOT must name the source tree's root"
#endif

namespace quillmoor::app {

namespace fs = std::filesystem;

namespace {

// The user data folders that user_data_dir() created in this process.
std::mutex created_mutex;
// The set is allocated once and never deleted, so code running during static destruction can still
// use it. Callers hold `created_mutex` while they touch it.
std::set<fs::path>& created_folders() {
  static auto* s = new std::set<fs::path>();
  return *s;
}

// -1: no override; 0 / 1: the answer tests asked for.
std::atomic<int> packaged_override{-1};
std::mutex executable_dir_mutex;
std::optional<fs::path> executable_dir_override;

bool use_user_data_dir() {
  auto v = env_value("QUILLMOOR_USE_USER_DATA_DIR");
  return v && *v == "1";
}

std::optional<std::string> home_of(const std::string& user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no limit, so a fixed size stands in. The strings in
  // `pw` point into this buffer, which is why the home folder is copied out before returning.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  // An unknown user gives rc 0 with `found` null, so both have to be tested. An entry with an
  // empty home folder counts as no home.
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // Copied because the environment's own storage may change with a later setenv.
  return std::string(v);
}

bool is_packaged() {
  int o = packaged_override.load();
  if (o >= 0) return o == 1;
#ifdef QUILLMOOR_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path executable_dir() {
  {
    std::lock_guard lk(executable_dir_mutex);
    if (executable_dir_override) return *executable_dir_override;
  }
  std::error_code ec;
  // The link is read instead of the program's argument, so neither the working folder nor the way
  // the program was started changes the answer.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw fs::filesystem_error("cannot locate the running executable", "/proc/self/exe", ec);
  return exe.parent_path();
}

fs::path bundle_root() {
  if (is_packaged()) return executable_dir();
  return fs::absolute(fs::path(QUILLMOOR_SOURCE_ROOT));
}

fs::path expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return fs::path(path);
  std::size_t slash = path.find('/');
  // For "~root/x" the slash is at 5, so `user` is "root" and `rest` is "/x". For "~" alone there
  // is no slash and both stay empty.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::optional<std::string> home;
  // HOME counts for the bare "~" only. When it is unset or empty, the password entry of the
  // current uid is used; a named user goes straight to the password database.
  if (user.empty()) home = env_value("HOME");
  if (!home) home = home_of(user);
  if (!home) throw std::runtime_error("Could not determine home directory.");
  // Joined as text: `rest` begins with "/", and the path operator would take it as absolute and
  // drop the home folder.
  return fs::path(*home + rest);
}

fs::path user_data_dir_path() {
  if (auto v = env_value("QUILLMOOR_USER_DATA_DIR")) return expand_user(*v);
  if (is_packaged()) return executable_dir() / "data";
  return bundle_root() / "data";
}

fs::path user_data_dir() {
  const fs::path dir = user_data_dir_path();
  if (create_private_folders(dir)) {
    std::error_code ec;
    // The canonical form needs an existing folder, so it is taken after the creation. If it cannot
    // be had, the folder is still returned but not remembered as created.
    auto canonical = fs::canonical(dir, ec);
    std::lock_guard lk(created_mutex);
    if (!ec) created_folders().insert(canonical);
  }
  return dir;
}

bool create_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return false;
  const fs::path parent = dir.parent_path();
  // Parents are made from the top down. The recursion ends at an existing folder, at the empty
  // parent of a relative path, or at the root, which is its own parent.
  if (!parent.empty() && parent != dir) create_private_folders(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved at once, since the `is_directory` call below may change errno. Losing a race to
    // another creator answers false and leaves that folder's mode alone.
    const int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return false;  // made meanwhile
    throw fs::filesystem_error("cannot create directory", dir, std::error_code(err, std::generic_category()));
  }
  // The umask may have taken bits of 0700 away.
  if (::chmod(dir.c_str(), 0700) != 0)
    throw fs::filesystem_error("cannot set folder permissions", dir, std::error_code(errno, std::generic_category()));
  return true;
}

bool user_data_dir_created(const fs::path& dir) {
  std::error_code ec;
  auto canonical = fs::canonical(dir, ec);
  if (ec) return false;
  std::lock_guard lk(created_mutex);
  return created_folders().contains(canonical);
}

fs::path env_file_path() {
  if (auto v = env_value("QUILLMOOR_ENV_FILE")) return expand_user(*v);
  if (is_packaged()) return executable_dir() / ".env";
  if (use_user_data_dir()) return user_data_dir_path() / ".env";
  return bundle_root() / ".env";
}

namespace {

std::optional<fs::path> runtime_path_override(std::optional<std::string_view> env_name) {
  if (env_name && !env_name->empty()) {
    // The view need not end in a null character, so a string is built for getenv.
    if (auto v = env_value(std::string(*env_name).c_str())) return expand_user(*v);
  }
  return std::nullopt;
}

}  // namespace

fs::path runtime_path_location(const fs::path& default_relative, std::optional<std::string_view> env_name) {
  if (auto chosen = runtime_path_override(env_name)) return *chosen;
  // The folders of the default are dropped here: "data/x.json" becomes "x.json" in the user data
  // folder. Two runtime files with the same last component would therefore share one path.
  if (is_packaged() || use_user_data_dir()) return user_data_dir_path() / default_relative.filename();
  return bundle_root() / default_relative;
}

fs::path runtime_path(const fs::path& default_relative, std::optional<std::string_view> env_name) {
  // Checked before `user_data_dir`, so a path chosen by variable creates no folder.
  if (auto chosen = runtime_path_override(env_name)) return *chosen;
  if (is_packaged() || use_user_data_dir()) return user_data_dir() / default_relative.filename();
  return bundle_root() / default_relative;
}

// ---------------------------------------------------------------------------
// The folders this program writes

namespace {

// `mu` covers both containers. Entries in `held` are never removed, so a folder stays known by its
// inode after it has been deleted.
struct HeldFolders {
  std::mutex mu;
  // The folders held, by device and inode.
  std::set<std::pair<dev_t, ino_t>> held;
  // The folder last held at each place (its absolute path): a write that
  // finds another folder there finds one that was made again.
  std::map<std::string, std::pair<dev_t, ino_t>> at_place;
  // Atomic because it is read before the mutex is taken.
  std::atomic<bool> guarded{false};
};

HeldFolders& held_folders() {
  static auto* h = new HeldFolders();  // never destroyed: writes may run at exit
  return *h;
}

// Dots are resolved textually and links are not followed: with "/w" as working folder, "./d" gives
// "/w/d". The key names the place, not the folder that happens to stand there.
std::string place_of(const fs::path& dir) { return fs::absolute(dir).lexically_normal().string(); }

using FolderId = std::pair<dev_t, ino_t>;

// Holds the folder at `dir` unless the one found there (`id`) is held
// already; with the registry's mutex held. Answers the outcome and the
// folder that is held now (the one locked: it may have been replaced since it
// was looked at).
std::pair<FolderHold, FolderId> hold_locked(HeldFolders& h, const fs::path& dir, FolderId id) {
  using Outcome = platform::os::ProcessLock::Outcome;
  if (h.held.contains(id)) return {FolderHold{}, id};
  const platform::os::ProcessLock lock = platform::os::lock_folder_for_process_life(dir);
  const FolderId locked{lock.device, lock.inode};
  switch (lock.outcome) {
    case Outcome::held:
      h.held.insert(locked);
      return {FolderHold{}, locked};
    case Outcome::taken:
      // A folder of this process's, put in the place meanwhile.
      if (h.held.contains(locked)) return {FolderHold{}, locked};
      return {FolderHold{FolderHold::Outcome::taken, lock.holder, 0}, id};
    case Outcome::failed:
      break;
  }
  // On a refusal or failure the id is just the folder looked at; callers use it only when the
  // outcome is held.
  return {FolderHold{FolderHold::Outcome::failed, 0, lock.error}, id};
}

}  // namespace

FolderHold hold_written_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {FolderHold::Outcome::failed, 0, errno};
  if (!S_ISDIR(st.st_mode)) return {FolderHold::Outcome::failed, 0, ENOTDIR};
  HeldFolders& h = held_folders();
  std::lock_guard lk(h.mu);
  const auto [hold, id] = hold_locked(h, dir, {st.st_dev, st.st_ino});
  // This record lets a later check tell a remade folder from one seen for the first time.
  if (hold.outcome == FolderHold::Outcome::held) h.at_place[place_of(dir)] = id;
  return hold;
}

std::string folder_in_use_text(const fs::path& dir, pid_t holder) {
  const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
  return "The data folder " + dir.string() + " is in use by " + who + " (another Quillmoor program)";
}

// Turning the guard off releases no folder; it only stops the checks.
void guard_written_folders(bool on) { held_folders().guarded = on; }

bool check_written_folder(const fs::path& dir) {
  HeldFolders& h = held_folders();
  if (!h.guarded) return false;
  // The parent of a bare file name is the empty path, which means the working folder.
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const FolderId found{st.st_dev, st.st_ino};
  std::lock_guard lk(h.mu);
  if (h.held.contains(found)) return false;
  const auto [hold, id] = hold_locked(h, folder, found);
  if (hold.outcome == FolderHold::Outcome::taken) throw std::runtime_error(folder_in_use_text(folder, hold.holder));
  if (hold.outcome == FolderHold::Outcome::failed)
    throw std::runtime_error("The data folder " + folder.string() + " cannot be locked for this program: " +
                             std::strerror(hold.error));
  // Say "/w/d" was held as inode 10, then removed and remade as inode 11. 11 is not in `held`, so
  // it gets locked, and the place already has an entry: `fresh` is false and the answer is true. A
  // place never held before answers false.
  const auto [place, fresh] = h.at_place.insert_or_assign(place_of(folder), id);
  (void)place;
  return !fresh;
}

fs::path packaged_resource(std::initializer_list<fs::path> parts) {
  fs::path p = bundle_root();
  // An absolute part would replace everything before it, so parts must be relative to stay below
  // the bundle root.
  for (const auto& part : parts) p /= part;
  return p;
}

namespace paths_testing {
void override_packaged(std::optional<bool> packaged) { packaged_override = packaged ? (*packaged ? 1 : 0) : -1; }
void override_executable_dir(std::optional<fs::path> folder) {
  std::lock_guard lk(executable_dir_mutex);
  executable_dir_override = std::move(folder);
}
}  // namespace paths_testing

}  // namespace quillmoor::app
