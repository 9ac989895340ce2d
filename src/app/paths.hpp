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
#include <sys/types.h>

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
// The folder user_data_dir() answers, without making it.
std::filesystem::path user_data_dir_path();

// Creates the folder `dir` and its missing parents, each made 0700 (its owner
// alone may enter it), whatever the umask; a folder that is there keeps its
// mode. Answers whether `dir` itself was made by this call. Throws
// std::filesystem::filesystem_error naming the folder that cannot be made.
bool create_private_folders(const std::filesystem::path& dir);

// Whether user_data_dir() created the folder `dir` in this process; a folder
// that was there before it was called answers false.
bool user_data_dir_created(const std::filesystem::path& dir);

// The settings file. Nothing is created, not even the user data folder when
// the file lies in it (development run with QUILLMOOR_USE_USER_DATA_DIR=1):
// the start asks for it before it holds the folders it writes, and makes them
// only then.
std::filesystem::path env_file_path();

// The path of one runtime file: the variable `env_name` when it is set, else
// the file's last component in the user data folder (packaged, or
// QUILLMOOR_USE_USER_DATA_DIR=1; the folder is made first), else
// `default_relative` below the bundle root.
std::filesystem::path runtime_path(const std::filesystem::path& default_relative,
                                   std::optional<std::string_view> env_name = std::nullopt);
// The path runtime_path answers, without making the user data folder.
std::filesystem::path runtime_path_location(const std::filesystem::path& default_relative,
                                            std::optional<std::string_view> env_name = std::nullopt);

// The bundle root joined with the components, in order.
std::filesystem::path packaged_resource(std::initializer_list<std::filesystem::path> parts);

// A leading "~" or "~user" replaced by that home folder; other paths unchanged.
// Throws std::runtime_error when the home folder cannot be determined.
std::filesystem::path expand_user(const std::string& path);

// The variable's value when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// ---- the folders this program writes ----
// One program at a time writes a folder: the start holds every folder it
// will write (hold_written_folder) before it writes anything, for the rest of
// the process's life, whatever name the folder is reached by; and while the
// guard is on, every write of a state file, the settings file or the key file
// first checks its folder (check_written_folder), so that a folder removed and
// made again under the running program is held anew before anything is
// written into it, or refused when another program took it meanwhile.

struct FolderHold {
  enum class Outcome {
    held,    // this process holds the folder
    taken,   // another process holds it: `holder` names it (0 when unknown)
    failed,  // it cannot be locked: `error` is the errno
  };
  Outcome outcome = Outcome::held;
  pid_t holder = 0;
  int error = 0;
};

// Holds the folder `dir` (which must exist), or answers why not. A folder
// this process holds already, by any name, is held at once.
FolderHold hold_written_folder(const std::filesystem::path& dir);

// "The data folder <dir> is in use by process <id> (another Quillmoor
// program)" ("by another process" when the holder is unknown).
std::string folder_in_use_text(const std::filesystem::path& dir, pid_t holder);

// Turns the check of every write on or off (off by default: a test of the
// stores writes its temporary folders unguarded).
void guard_written_folders(bool on);

// For a write into the folder `dir`, made in any thread. Nothing while the
// guard is off, or when `dir` is held (or is no folder: the write then fails
// on its own). A folder not held yet is held now; answers true when another
// folder stood at that place before (the folder was removed and made
// again), so that the caller writes again what it had there. Throws
// std::runtime_error, naming the folder and the holder, when another program
// holds it.
bool check_written_folder(const std::filesystem::path& dir);

namespace paths_testing {
// Makes is_packaged() answer `packaged` until called again with none.
void override_packaged(std::optional<bool> packaged);
// Makes executable_dir() answer `folder` until called again with none, so
// that a test of the packaged layout makes its folders in a temporary folder
// of its own, not beside the test binary where other tests run.
void override_executable_dir(std::optional<std::filesystem::path> folder);
}  // namespace paths_testing

}  // namespace quillmoor::app
