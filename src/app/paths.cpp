#include "app/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "quillmoor_build.hpp"

#ifndef QUILLMOOR_SOURCE_ROOT
#error "QUILLMOOR_SOURCE_ROOT must name the source tree's root"
#endif

namespace quillmoor::app {

namespace fs = std::filesystem;

namespace {

// The user data folders that user_data_dir() created in this process.
std::mutex created_mutex;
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
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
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
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::optional<std::string> home;
  if (user.empty()) home = env_value("HOME");
  if (!home) home = home_of(user);
  if (!home) throw std::runtime_error("Could not determine home directory.");
  return fs::path(*home + rest);
}

fs::path user_data_dir() {
  fs::path dir;
  if (auto v = env_value("QUILLMOOR_USER_DATA_DIR"))
    dir = expand_user(*v);
  else if (is_packaged())
    dir = executable_dir() / "data";
  else
    dir = bundle_root() / "data";
  if (create_private_folders(dir)) {
    std::error_code ec;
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
  if (!parent.empty() && parent != dir) create_private_folders(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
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
  if (use_user_data_dir()) return user_data_dir() / ".env";
  return bundle_root() / ".env";
}

fs::path runtime_path(const fs::path& default_relative, std::optional<std::string_view> env_name) {
  if (env_name && !env_name->empty()) {
    if (auto v = env_value(std::string(*env_name).c_str())) return expand_user(*v);
  }
  if (is_packaged() || use_user_data_dir()) return user_data_dir() / default_relative.filename();
  return bundle_root() / default_relative;
}

fs::path packaged_resource(std::initializer_list<fs::path> parts) {
  fs::path p = bundle_root();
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
