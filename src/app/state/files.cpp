// Reading and writing state files: the atomic write with its attempts, the
// file-system seam, and the order of writes to one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "app/state/internal.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = state_internal;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os_error(int err, const fs::path& p) {
  throw FileOperationError(err, fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), p.string()));
}

[[noreturn]] void throw_os_error2(int err, const fs::path& a, const fs::path& b) {
  throw FileOperationError(
      err, fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), a.string(), b.string()));
}

// A temporary name beside `target` for a file written whole before it takes
// its place: "<name>.<16 hex digits>.tmp" (what a store removes at its next
// opening when a crash left it).
std::string temp_name(const fs::path& target);

StateFileSystem& default_fs() {
  static StateFileSystem* d = new StateFileSystem();
  return *d;
}

// The installed file operations, held by every write that uses them (the
// write may be abandoned and outlive its caller): the holder's last release
// fulfils `released`, and uninstalling waits for it.
struct InstalledFileSystem {
  std::shared_ptr<StateFileSystem> fs;
  std::shared_future<void> released;
};
std::mutex g_fs_mu;
// Never destroyed, like the default: a write may still run at exit.
InstalledFileSystem& installed_fs() {
  static auto* i = new InstalledFileSystem();
  return *i;
}

}  // namespace

// ---------------------------------------------------------------------------
// The default file operations

int StateFileSystem::open_new(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, path);
  if (::fchmod(fd, 0600) != 0) {  // exactly 0600, whatever the umask took away
    const int err = errno;
    ::close(fd);
    throw_os_error(err, path);
  }
  return fd;
}

void StateFileSystem::write_and_close(int fd, std::string_view data) {
  int err = 0;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw FileOperationError(err, fmt::format("[Errno {}] {}", err, std::strerror(err)));
}

void StateFileSystem::write_parts_and_close(int fd, std::span<const std::string_view> parts) {
  if (parts.empty()) {
    write_and_close(fd, {});
    return;
  }
  // All parts but the last, as many at a time as one call takes.
  std::vector<iovec> vec;
  vec.reserve(std::min<std::size_t>(parts.size() - 1, IOV_MAX));
  std::size_t next = 0;
  const std::size_t before_last = parts.size() - 1;
  while (next < before_last || !vec.empty()) {
    while (next < before_last && vec.size() < IOV_MAX) {
      if (!parts[next].empty())
        vec.push_back(iovec{const_cast<char*>(parts[next].data()), parts[next].size()});
      ++next;
    }
    if (vec.empty()) break;
    ssize_t n = ::writev(fd, vec.data(), static_cast<int>(vec.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw FileOperationError(err, fmt::format("[Errno {}] {}", err, std::strerror(err)));
    }
    // Drop what was written; a part written in part stays with its rest.
    auto done = static_cast<std::size_t>(n);
    std::size_t i = 0;
    while (i < vec.size() && done >= vec[i].iov_len) done -= vec[i++].iov_len;
    if (i < vec.size()) {
      vec[i].iov_base = static_cast<char*>(vec[i].iov_base) + done;
      vec[i].iov_len -= done;
    }
    vec.erase(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(i));
  }
  write_and_close(fd, parts.back());
}

void StateFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error2(errno, from, to);
}

void StateFileSystem::link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw_os_error2(errno, from, to);
}

void StateFileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    throw_os_error2(errno, from, to);
}

bool StateFileSystem::place_new(const fs::path& from, const fs::path& to) {
  try {
    link(from, to);
  } catch (const FileOperationError& e) {
    if (e.error() == EEXIST) return false;
    // A file system without hard links (EPERM on vfat and exFAT).
    try {
      rename_noreplace(from, to);
      return true;
    } catch (const FileOperationError& again) {
      if (again.error() == EEXIST) return false;
      throw;
    }
  }
  try {
    remove(from);
  } catch (const std::exception&) {
    // The file has its name; the second one goes with the next clean-up.
  }
  return true;
}

bool StateFileSystem::new_file(const fs::path& target, std::string_view bytes, unsigned mode, bool replace) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path tmp = folder / temp_name(target);
  const int fd = open_new(tmp);
  bool placed = false;
  try {
    if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      ::close(fd);
      throw_os_error(err, tmp);
    }
    write_and_close(fd, bytes);
    if (replace) {
      rename(tmp, target);
      placed = true;
    } else {
      placed = place_new(tmp, target);
    }
  } catch (...) {
    try {
      remove(tmp);
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!placed) {
    try {
      remove(tmp);
    } catch (const std::exception&) {
    }
    return false;
  }
  try {
    sync_folder(folder);
  } catch (const std::exception&) {
    // The file is in place; only its durability after a crash is less sure.
  }
  return true;
}

void StateFileSystem::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) throw_os_error(errno, path);
}

void StateFileSystem::sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, folder);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_os_error(err, folder);
}

void StateFileSystem::keep_aside(const fs::path& from, const fs::path& to) {
  try {
    link(from, to);
    return;
  } catch (const FileOperationError& e) {
    if (e.error() == EEXIST) throw;
  }
  // No hard link here: a whole copy, which appears complete or not at all.
  if (!new_file(to, read(from), 0600, false)) throw_os_error2(EEXIST, from, to);
}

std::string StateFileSystem::read(const fs::path& path) {
  using Outcome = platform::FileRead::Outcome;
  platform::FileRead file = platform::read_regular_file(path, StateStore::FILE_MAX_BYTES);
  if (file.outcome == Outcome::not_regular) si::throw_not_regular(path);
  if (file.outcome == Outcome::too_large)
    throw StateFileError(fmt::format("State file {} cannot be read: it holds more than {} bytes, more than any state "
                                     "file",
                                     path.string(), StateStore::FILE_MAX_BYTES));
  if (file.outcome != Outcome::read) si::throw_unreadable(path, file.error);
  return std::move(file.text);
}

StateFileSystem& state_file_system() {
  std::lock_guard lk(g_fs_mu);
  return installed_fs().fs ? *installed_fs().fs : default_fs();
}

std::shared_ptr<StateFileSystem> held_state_file_system() {
  std::lock_guard lk(g_fs_mu);
  if (installed_fs().fs) return installed_fs().fs;
  return std::shared_ptr<StateFileSystem>(&default_fs(), [](StateFileSystem*) {});  // never removed
}

void set_state_file_system(StateFileSystem* f) {
  InstalledFileSystem previous;
  {
    std::lock_guard lk(g_fs_mu);
    InstalledFileSystem& current = installed_fs();
    previous = std::move(current);
    current = {};
    if (f) {
      auto released = std::make_shared<std::promise<void>>();
      current.released = released->get_future().share();
      current.fs = std::shared_ptr<StateFileSystem>(f, [released](StateFileSystem*) { released->set_value(); });
    }
  }
  // The operations that were installed go only when no write uses them.
  if (previous.fs) {
    previous.fs.reset();
    previous.released.wait();
  }
}

// ---------------------------------------------------------------------------
// JSON text of stored files

namespace state_internal {

std::string state_json_text(const Json& value, int level) {
  static const platform::value::DumpOptions options = [] {
    platform::value::DumpOptions o = platform::value::DumpOptions::indented(4);
    o.non_finite_as_null = true;
    return o;
  }();
  // Made in a buffer kept by the thread, so that a text grows without a
  // new allocation at each doubling, then copied out at its size. A buffer
  // grown past 64 KiB leaves with its text, so a thread keeps at most that.
  // (The test reads the buffer's room, what the thread would keep: tested on
  // the text's size, g++ 12 followed the move's copy into the small-string
  // buffer, which only texts of 15 characters at most take, with a size past
  // 64 KiB and reported an array overrun that cannot happen.)
  thread_local std::string scratch;
  scratch.clear();
  platform::value::append_json(scratch, value, options, level);
  if (scratch.capacity() > (64u << 10)) return std::exchange(scratch, std::string());
  return scratch;
}

Json state_json_parse(std::string_view text) { return platform::value::parse_json(text, StateStore::LOAD_MAX_DEPTH); }

}  // namespace state_internal

// ---------------------------------------------------------------------------
// Order of writes per file, unreadable files, the atomic write

namespace state_internal {

namespace {

// What is known of one file. Entries are never removed, so a reference to
// one stays valid; `mu` orders the final step of the writes of that file.
struct FileEntry {
  std::mutex mu;
  std::uint64_t written_gen = 0;
  // Why the file on disk must be kept aside before it is replaced; empty
  // when it need not be.
  std::string unusable;
  // The last write failed: its error, and when the writes began to fail.
  std::optional<std::pair<std::string, double>> failed;
  // The newest snapshot whose write failed: only a snapshot at least as new
  // that lands ends the failure.
  std::uint64_t failed_gen = 0;
};

// Set by a write that found its folder made anew (removed and made again
// under the running program), until the store takes it.
std::atomic<bool> g_folder_came_back{false};

std::mutex g_files_mu;  // guards the map itself
std::map<std::string, FileEntry>& files() {
  static auto* m = new std::map<std::string, FileEntry>();
  return *m;
}

FileEntry& entry_for(const std::string& key) {
  std::lock_guard lk(g_files_mu);
  return files()[key];
}

std::atomic<std::uint64_t> g_gen{0};

}  // namespace

namespace {

// The time now as the names of kept copies show it: "20231114T221320Z".
std::string utc_stamp() {
  double now = platform::now();
  std::time_t secs = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

fs::path aside_name(const fs::path& file, std::string_view kind) {
  const std::string base = fmt::format("{}.{}-{}", file.string(), kind, utc_stamp());
  fs::path aside = base;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) aside = fmt::format("{}-{}", base, n);
  return aside;
}

}  // namespace state_internal

namespace {
std::string temp_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1)};
  return fmt::format("{}.{:016x}.tmp", target.filename().string(), rng() ^ counter.fetch_add(1));
}
}  // namespace

namespace state_internal {
namespace {

// Whether `name` is a temporary name that the atomic write gives for the file
// `file_name`: the name, ".", 16 lower-case hex digits, ".tmp".
bool is_own_temp_name(std::string_view name, std::string_view file_name) {
  constexpr std::size_t kDigits = 16;
  if (name.size() != file_name.size() + 1 + kDigits + 4) return false;
  if (!name.starts_with(file_name) || name[file_name.size()] != '.' || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(file_name.size() + 1, kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

[[noreturn]] void throw_unreadable(const fs::path& path, int err) {
  throw StateFileError(
      fmt::format("State file {} cannot be read: [Errno {}] {}", path.string(), err, std::strerror(err)));
}

[[noreturn]] void throw_not_regular(const fs::path& path) {
  throw StateFileError(fmt::format("State file {} cannot be read: it is not a regular file", path.string()));
}

bool state_file_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_unreadable(path, errno);
  }
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
  return true;
}

std::uint64_t next_generation() { return ++g_gen; }

void note_unusable(const fs::path& file, std::string why) {
  FileEntry& e = entry_for(absolute_key(file));
  std::lock_guard lk(e.mu);
  e.unusable = std::move(why);
}

void note_readable(const fs::path& file) {
  FileEntry& e = entry_for(absolute_key(file));
  std::lock_guard lk(e.mu);
  e.unusable.clear();
}

bool noted_unusable(const fs::path& file) {
  FileEntry& e = entry_for(absolute_key(file));
  std::lock_guard lk(e.mu);
  return !e.unusable.empty();
}

void note_non_finite_read(const fs::path& file, std::size_t replaced) {
  if (replaced == 0) return;
  log().warning("State file {} holds {} number(s) that are not finite; they are read as null.", file.string(),
                replaced);
  note_unusable(file, "it holds numbers that are not finite");
}

fs::path keep_aside_copy(const fs::path& file, std::string_view kind) {
  const fs::path aside = aside_name(file, kind);
  try {
    state_file_system().keep_aside(file, aside);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("could not keep {} as {} before replacing it: {}", file.string(), aside.string(), platform::error_text(e)));
  }
  return aside;
}

void remove_stale_temp_files(const std::vector<fs::path>& files) {
  std::map<fs::path, std::vector<std::string>> by_folder;
  for (const auto& f : files) by_folder[f.parent_path()].push_back(f.filename().string());
  for (const auto& [folder, names] : by_folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      for (const auto& own : names) {
        if (!is_own_temp_name(name, own)) continue;
        try {
          state_file_system().remove(folder / name);
          log().debug("Removed leftover temporary file {}", (folder / name).string());
        } catch (const std::exception& e) {
          log().warning("Could not remove leftover temporary file {}: {}", (folder / name).string(), platform::error_text(e));
        }
        break;
      }
    }
  }
}

void atomic_write(const fs::path& target, const Json& value, std::uint64_t gen,
                  const std::function<void(int, const std::string&)>& log_failure) {
  atomic_write_text(target, [&value] { return state_json_text(value); }, gen, log_failure);
}

void atomic_write_text(const fs::path& target, const std::function<std::string()>& make_text, std::uint64_t gen,
                       const std::function<void(int, const std::string&)>& log_failure) {
  atomic_write_parts(
      target,
      [&make_text] { return TextParts::whole(make_text()); },
      gen, log_failure);
}

namespace {

// Answers whether the target was replaced (false: a newer snapshot had
// landed already, and this one was dropped).
bool write_attempts(const fs::path& target, FileEntry& entry, const std::function<TextParts()>& make_parts,
                    std::uint64_t gen, const std::function<void(int, const std::string&)>& log_failure) {
  // Held to the end: an abandoned write owns what it writes through.
  const std::shared_ptr<StateFileSystem> held = held_state_file_system();
  StateFileSystem& f = *held;
  std::optional<TextParts> made;
  const fs::path folder = target.parent_path();
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The folder is this program's (held anew when it was made again); a
    // folder that another program holds fails the write at once.
    if (check_written_folder(folder)) g_folder_came_back = true;
    const fs::path tmp = folder / temp_name(target);
    int fd = f.open_new(tmp);  // a failure here is not retried
    try {
      try {
        if (!made) made = make_parts();
      } catch (...) {
        ::close(fd);
        throw;
      }
      f.write_parts_and_close(fd, made->views);
      bool replaced = false;
      {
        std::lock_guard lk(entry.mu);
        // A newer snapshot of this file has landed already: this one is stale.
        if (entry.written_gen <= gen) {
          // A file that could not be used is kept beside it first; when
          // that fails the target is not replaced and the attempt fails.
          if (!entry.unusable.empty() && state_file_exists(target)) {
            const fs::path aside = keep_aside_copy(target, "corrupt");
            log().error("State file {} {}; it is kept as {} before it is replaced", target.string(),
                        entry.unusable, aside.string());
          }
          entry.unusable.clear();
          f.rename(tmp, target);
          entry.written_gen = gen;
          replaced = true;
        }
      }
      if (!replaced) {
        try {
          f.remove(tmp);
        } catch (...) {
        }
      }
      try {
        f.sync_folder(folder.empty() ? fs::path(".") : folder);
      } catch (...) {
      }
      return replaced;
    } catch (const std::exception& e) {
      try {
        f.remove(tmp);
      } catch (...) {
      }
      if (attempt + 1 < kAttempts) {
        platform::blocking_sleep_seconds(0.5);
        continue;
      }
      log_failure(kAttempts, platform::error_text(e));
      throw;
    }
  }
  return false;
}

}  // namespace

void atomic_write_parts(const fs::path& target, const std::function<TextParts()>& make_parts, std::uint64_t gen,
                        const std::function<void(int, const std::string&)>& log_failure) {
  FileEntry& entry = entry_for(absolute_key(target));
  bool replaced = false;
  try {
    replaced = write_attempts(target, entry, make_parts, gen, log_failure);
  } catch (const std::exception& e) {
    std::lock_guard lk(entry.mu);
    if (entry.failed)
      entry.failed->first = platform::error_text(e);  // failing since the first failure
    else
      entry.failed.emplace(platform::error_text(e), platform::now());
    entry.failed_gen = std::max(entry.failed_gen, gen);
    throw;
  }
  // A snapshot dropped as stale wrote nothing: it ends no failure. One that
  // landed ends the failures of snapshots up to its own.
  if (!replaced) return;
  std::lock_guard lk(entry.mu);
  if (gen >= entry.failed_gen) entry.failed.reset();
}

bool take_folder_came_back() { return g_folder_came_back.exchange(false); }

std::optional<std::pair<std::string, double>> write_failure(const fs::path& file) {
  FileEntry& e = entry_for(absolute_key(file));
  std::lock_guard lk(e.mu);
  return e.failed;
}

}  // namespace state_internal

// ---------------------------------------------------------------------------
// Store operations that read and write files

Json StateStore::_load_json_file(const fs::path& path) {
  Json value = si::state_json_parse(state_file_system().read(path));
  si::note_readable(path);
  // A number that is not finite is no amount: inside a document it reads as
  // null, and the file as it was is kept aside before anything is written
  // over it. (A document that is such a number alone holds no object, and
  // the loaders treat it so.)
  if (!value.is_structured()) return value;
  si::note_non_finite_read(path, platform::value::null_non_finite(value));
  return value;
}

bool StateStore::_should_split_layout() const { return _path.filename().string() == "state.json"; }

std::runtime_error StateStore::_document_error(std::string_view what) const {
  return std::runtime_error(fmt::format("State file {}: {}", _path.string(), what));
}

void state_internal::write_document(const WriteTarget& target, const Json& state,
                                    const std::optional<std::set<std::string>>& dirty_sections, std::uint64_t gen,
                                    const TimestampTable::Snapshot* timestamps,
                                    const MetaGroupSnapshots* meta_groups) {
  if (target.split) {
    write_split(target, state, dirty_sections, gen, timestamps, meta_groups);
    return;
  }
  const std::string p = target.path.string();
  auto log_failure = [&p](int n, const std::string& err) {
    log().error("StateStore: Critical failure writing to {} after {} attempts: {}", p, n, err);
  };
  if (timestamps && state.is_object() && state.contains("timestamps")) {
    // The whole document with the section in its place (a small store: the
    // split layout writes large ones).
    atomic_write_text(
        target.path,
        [&] {
          Json whole = state;
          whole["timestamps"] = timestamps->to_json();
          return state_json_text(whole);
        },
        gen, log_failure);
    return;
  }
  atomic_write(target.path, state, gen, log_failure);
}

void state_internal::write_single_json_file(const fs::path& path, const Json& payload, const std::string& label,
                                            std::uint64_t gen) {
  write_single_file_parts(
      path,
      [&payload] { return TextParts::whole(state_json_text(payload)); },
      label, gen);
}

void state_internal::write_single_file_parts(const fs::path& path, const std::function<TextParts()>& make_parts,
                                             const std::string& label, std::uint64_t gen) {
  const std::string p = path.string();
  atomic_write_parts(path, make_parts, gen, [&](int n, const std::string& err) {
    log().error("StateStore: Critical failure writing {} to {} after {} attempts: {}", label, p, n, err);
  });
}

void StateStore::_write_sync(const Json& state, const std::optional<Sections>& dirty_sections) const {
  si::write_document(*_target, state, dirty_sections, si::next_generation());
}

void StateStore::_write_live(const std::optional<Sections>& dirty_sections, std::uint64_t gen) const {
  if (!_timestamps) {
    si::write_document(*_target, _state, dirty_sections, gen);
    return;
  }
  const auto timestamps = _timestamps->snapshot();
  si::write_document(*_target, _state, dirty_sections, gen, &timestamps);
}

void StateStore::_write_single_json_file(const fs::path& path, const Json& payload, const std::string& label) const {
  si::write_single_json_file(path, payload, label, si::next_generation());
}

void StateStore::_save() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      std::optional<Sections> dirty;
      if (_split_layout) dirty = _dirty_sections;
      _write_live(dirty, si::next_generation());
      return;
    } catch (const std::exception& e) {
      if (attempt < 2) {
        platform::blocking_sleep_seconds(0.5);
        continue;
      }
      si::log().error("Failed to save state to {} after 3 attempts: {}", _path.string(), platform::error_text(e));
    }
  }
}

}  // namespace quillmoor::app
