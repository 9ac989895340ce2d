#pragma once
// Where the program finds its settings file, keeps per-user data and puts its
// runtime files. Every call reads the environment and the executable's place
// afresh; nothing is cached.
//
// Environment (a variable set to the empty text counts as not set):
//   QUILLMOOR_USER_DATA_DIR      the user data folder ("~" expanded)
//   QUILLMOOR_ENV_FILE           the settings file ("~" expanded)
//   QUILLMOOR_USE_USER_DATA_DIR  exactly "1": in a development run the settings
//                                file and the runtime files go into the user
//                                data folder
//
// "Packaged" is the build option QUILLMOOR_PACKAGED: a packaged program's
// bundle root, settings file and data folder lie beside the executable; a
// development build uses the source tree's root (the folder of CMakeLists.txt).
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::app {

// True for a packaged build, false for a development build.
bool is_packaged();

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// Packaged: the executable's folder (there is no self-unpacking build).
// Development: the source tree's root, absolute.
std::filesystem::path bundle_root();

// The user data folder, created (with its parents, as create_private_folders
// makes them) first. Throws std::filesystem::filesystem_error when it cannot
// be created.
std::filesystem::path user_data_dir();

// Creates the folder `dir` and its missing parents, each made 0700 (its owner
// alone may enter it), whatever the umask; a folder that is there keeps its
// mode. Answers whether `dir` itself was made by this call. Throws
// std::filesystem::filesystem_error naming the folder that cannot be made.
bool create_private_folders(const std::filesystem::path& dir);

// Whether user_data_dir() created the folder `dir` in this process; a folder
// that was there before it was called answers false.
bool user_data_dir_created(const std::filesystem::path& dir);

// The settings file; nothing is created, except the user data folder when the
// file lies in it (development run with QUILLMOOR_USE_USER_DATA_DIR=1).
std::filesystem::path env_file_path();

// The path of one runtime file: the variable `env_name` when it is set, else
// the file's last component in the user data folder (packaged, or
// QUILLMOOR_USE_USER_DATA_DIR=1), else `default_relative` below the bundle root.
std::filesystem::path runtime_path(const std::filesystem::path& default_relative,
                                   std::optional<std::string_view> env_name = std::nullopt);

// The bundle root joined with the components, in order.
std::filesystem::path packaged_resource(std::initializer_list<std::filesystem::path> parts);

// A leading "~" or "~user" replaced by that home folder; other paths unchanged.
// Throws std::runtime_error when the home folder cannot be determined.
std::filesystem::path expand_user(const std::string& path);

// The variable's value when it is set and not empty.
std::optional<std::string> env_value(const char* name);

namespace paths_testing {
// Makes is_packaged() answer `packaged` until called again with none.
void override_packaged(std::optional<bool> packaged);
// Makes executable_dir() answer `folder` until called again with none, so
// that a test of the packaged layout makes its folders in a temporary folder
// of its own, not beside the test binary where other tests run.
void override_executable_dir(std::optional<std::filesystem::path> folder);
}  // namespace paths_testing

}  // namespace quillmoor::app
