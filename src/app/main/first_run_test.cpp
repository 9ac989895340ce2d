// The start's own steps in process: the root process id, the settings file's
// values in the environment, the first-run settings file and the worker
// child's job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/main/main.hpp"
#include "app/state/test_util.hpp"
#include "platform/os/process_lock.hpp"
#include "platform/testing/env_guard.hpp"
#include "platform/testing/folder_holder.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

std::string settings_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put_settings(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t file_inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUILLMOOR_ALLOW_MISSING_DOTENV", "QUILLMOOR_USE_USER_DATA_DIR", "HOST", "PORT",
                             "DRY_RUN", "host", "port", "dry_run", "QUILLMOOR_ROOT_PID", "FROM_FILE", "KEPT"})
      env.unset(name);
    env.set("QUILLMOOR_USER_DATA_DIR", (dir / "userdata").string());
    env.set("QUILLMOOR_ENV_FILE", file.string());
  }
  platform::testing::ScratchDir dir;
  fs::path file = dir / "settings.env";
  platform::testing::EnvGuard env;
};

TEST_F(FirstRun, NewFileHoldsExactlyTheThreeLinesWithAFreshPrivateKey) {
  std::set<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    fs::remove(file);
    _ensure_first_run_env();
    const std::string text = settings_text(file);
    const std::string head = "DRY_RUN=true\nMANAGEMENT_API_KEY=", tail = "\nPERSIST_API_CREDENTIALS=true\n";
    ASSERT_EQ(text.size(), head.size() + 32 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size() + 32), tail);
    const std::string key = text.substr(head.size(), 32);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << key;
    keys.insert(key);
    EXPECT_EQ(file_mode(file), 0600u);
  }
  EXPECT_EQ(keys.size(), 2u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // file, userdata
  EXPECT_TRUE(fs::is_directory(dir / "userdata"));
}

TEST_F(FirstRun, ExistingFileIsRewrittenOnlyWhenItsLineEndsChange) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"CRLF", "PORT=5001\r\nDRY_RUN=false\r\n", "PORT=5001\nDRY_RUN=false\n"},
      {"CR and no final break", "A=1\rB=2", "A=1\nB=2\n"},
      {"blank lines kept", "A=1\r\n\r\nB=2\n", "A=1\n\nB=2\n"},
      // Only CR and LF break lines: a form feed or U+2028 inside a value stays.
      {"other breaks stay inside values", "NOTE=a\fb\xE2\x80\xA8" "c\n", "NOTE=a\fb\xE2\x80\xA8" "c\n"},
      {"already plain", "A=1\nB=2\n", "A=1\nB=2\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    put_settings(file, c.before, 0640);
    const ino_t before = file_inode(file);
    _ensure_first_run_env();
    EXPECT_EQ(settings_text(file), c.after);
    EXPECT_EQ(file_mode(file), 0640u);
    // Rewritten files are replaced whole; the others are not touched.
    if (c.before == c.after)
      EXPECT_EQ(file_inode(file), before);
    else
      EXPECT_NE(file_inode(file), before);
  }
}

TEST_F(FirstRun, FileThatIsNotUtf8OrNoFileStopsTheStartUntouched) {
  put_settings(file, "NAME=\xff\xfe\r\n");
  EXPECT_THROW(_ensure_first_run_env(), std::runtime_error);
  EXPECT_EQ(settings_text(file), "NAME=\xff\xfe\r\n");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THROW(_ensure_first_run_env(), std::exception);
}

// A first start where the file system has no hard links (vfat, exFAT) makes
// the file by a rename that never replaces, and one on a full disk names the
// file and the error and leaves nothing behind (no part of a file, no
// temporary file); the same for a rewrite of the line ends.
TEST_F(FirstRun, FileSystemsWithoutHardLinksAndAFullDisk) {
  state_testing::FakeFileSystem files;
  files.no_hard_links = true;
  _ensure_first_run_env();
  EXPECT_EQ(files.noreplace_renames, 1);
  EXPECT_EQ(settings_text(file).rfind("DRY_RUN=true\nMANAGEMENT_API_KEY=", 0), 0u);
  EXPECT_EQ(file_mode(file), 0600u);

  files.no_space_for = file.filename().string();
  fs::remove(file);
  try {
    _ensure_first_run_env();
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The settings file " + file.string() + " cannot be written: [Errno 28] No space left on device");
  }
  put_settings(file, "A=1\r\n", 0600);
  EXPECT_THROW(_ensure_first_run_env(), std::runtime_error);
  EXPECT_EQ(settings_text(file), "A=1\r\n");
  EXPECT_EQ(files.no_space_failures, 2);
  // Only the file left by hand, and the user data folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Texts{"settings.env", "userdata"}));
}

// A settings file that holds a secret is its owner's alone: made 0600 on the
// file that was read, with a warning naming the file and the keys (never a
// value), as the key file is. A file without a secret keeps its mode.
TEST_F(FirstRun, SettingsFileHoldingASecretIsMadeTheOwnersAlone) {
  struct Case {
    const char* name;
    std::string text;
    mode_t before;
    mode_t after;
    std::string warning;  // "" for none
  };
  const std::string where = "The settings file " + file.string();
  const Case cases[] = {
      {"wallet key readable by all", "ZIVA_PRIVATE_KEY=0xSENTINEL\n", 0644, 0600,
       where + " holds a secret (ZIVA_PRIVATE_KEY) and was open to other users (mode 0644); its mode is now 0600"},
      {"two secrets, group only, line ends rewritten",
       "management_api_key='SENTINEL-0123456789'\r\nTELEGRAM_BOT_TOKEN=SENTINEL\r\n", 0640, 0600,
       where + " holds secrets (management_api_key, TELEGRAM_BOT_TOKEN) and was open to other users (mode 0640); "
               "its mode is now 0600"},
      {"a secret with no value", "ALERT_SECRET=\nPORT=5001\n", 0644, 0644, ""},
      {"no secret", "PORT=5001\n", 0644, 0644, ""},
      {"already private", "ZIVA_PRIVATE_KEY=0xSENTINEL\n", 0600, 0600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    put_settings(file, c.text, c.before);
    testing::NamedLogCapture logs({"app.main"});
    _ensure_first_run_env();
    EXPECT_EQ(file_mode(file), c.after);
    EXPECT_EQ(logs.messages(30), c.warning.empty() ? Texts{} : Texts{c.warning});
    EXPECT_EQ(logs.all_text().find("SENTINEL"), std::string::npos);
  }
}

TEST_F(FirstRun, EnvironmentDefaultsOnlyWhereNothingIsSet) {
  env.set("QUILLMOOR_USE_USER_DATA_DIR", "");  // set, even if empty
  env.set("port", "6001");                    // the settings read any letter case
  _ensure_first_run_env();
  EXPECT_EQ(env_or("QUILLMOOR_ALLOW_MISSING_DOTENV"), "1");
  EXPECT_EQ(env_or("QUILLMOOR_USE_USER_DATA_DIR"), "");
  EXPECT_EQ(env_or("HOST"), "127.0.0.1");
  EXPECT_EQ(env_or("PORT"), "<unset>");
  EXPECT_EQ(env_or("port"), "6001");
  EXPECT_EQ(env_or("DRY_RUN"), "true");
}

TEST_F(FirstRun, SettingsFileEntriesFillTheEnvironmentWithoutReplacingIt) {
  env.set("KEPT", "from the environment");
  put_settings(file, "FROM_FILE=one\nKEPT=from the file\n# comment\nFROM_FILE=two\n");
  std::ostringstream out;
  _load_env_file(out);
  EXPECT_EQ(out.str(), "Loaded .env from " + file.string() + "\n");
  EXPECT_EQ(env_or("FROM_FILE"), "two");
  EXPECT_EQ(env_or("KEPT"), "from the environment");

  fs::remove(file);
  std::ostringstream silent;
  _load_env_file(silent);
  EXPECT_EQ(silent.str(), "");
}

// A settings key is one name in any case: copied into the environment, its
// last line wins whatever its spelling (a later dry_run=true is not beaten
// by an earlier DRY_RUN=false), a variable of the name in any case keeps the
// file out, and a value refused after the copy is named by its line.
TEST_F(FirstRun, TheLastLineOfASettingsKeyWinsInAnyCaseAndIsToldAsTheFilesLine) {
  for (const char* name : {"Dry_Run", "LOG_LEVEL", "log_level", "MAX_USD_SIZE", "max_usd_size"}) env.unset(name);
  struct Case {
    const char* name;
    const char* lines;
    std::vector<std::pair<std::string, std::string>> vars;
    bool dry_run;
  } cases[] = {
      {"a later line in lower case", "DRY_RUN=false\nLOG_LEVEL=INFO\ndry_run=true\n", {}, true},
      {"a later line in upper case", "dry_run=true\nDRY_RUN=false\n", {}, false},
      {"a variable in another case keeps the file out", "dry_run=true\n", {{"Dry_Run", "false"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::EnvGuard vars;
    for (const char* name : {"DRY_RUN", "dry_run", "Dry_Run"}) vars.unset(name);
    for (const auto& [k, v] : c.vars) vars.set(k, v);
    put_settings(file, c.lines);
    std::ostringstream out;
    _load_env_file(out);
    EXPECT_EQ(Settings::load(file).dry_run, c.dry_run);
    EXPECT_FALSE(std::getenv("DRY_RUN") && std::getenv("dry_run"));  // one spelling copied
  }

  platform::testing::EnvGuard vars;
  for (const char* name : {"DRY_RUN", "dry_run"}) vars.unset(name);
  put_settings(file, "DRY_RUN=true\nmax_usd_size=lots\n");
  std::ostringstream out;
  _load_env_file(out);
  try {
    (void)Settings::load(file);
    ADD_FAILURE() << "refused";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.text_with_places(), "Invalid settings:\n  max_usd_size: 'lots' is not a number (MAX_USD_SIZE on line 2 of " +
                                        file.string() + ")");
  }
}

// The default layout, no QUILLMOOR_ENV_FILE: the file read into the
// environment is the user data folder's, the one the settings use, and what
// it sets comes before the first-run defaults.
TEST_F(FirstRun, PortHostAndDryRunSetOnlyInTheUserDataSettingsFileBeatTheDefaults) {
  env.unset("QUILLMOOR_ENV_FILE");
  const fs::path user_file = dir / "userdata" / ".env";
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {{"PORT", "43007"}, {"HOST", "0.0.0.0"}, {"DRY_RUN", "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"QUILLMOOR_USE_USER_DATA_DIR", "HOST", "PORT", "DRY_RUN"}) env.unset(name);
    fs::create_directories(user_file.parent_path());
    put_settings(user_file, std::string(c.name) + "=" + c.value + "\n", 0600);
    std::ostringstream out;
    _prepare_start(out);
    _ensure_first_run_env();
    EXPECT_EQ(out.str(), "Loaded .env from " + user_file.string() + "\n");
    EXPECT_EQ(env_or(c.name), c.value);
    EXPECT_EQ(settings_text(user_file), std::string(c.name) + "=" + c.value + "\n");  // nothing added
  }
}

TEST_F(FirstRun, RootProcessIdIsSetOnlyWhenAbsent) {
  _set_root_pid();
  EXPECT_EQ(env_or("QUILLMOOR_ROOT_PID"), std::to_string(::getpid()));
  env.set("QUILLMOOR_ROOT_PID", "4242");
  _set_root_pid();
  EXPECT_EQ(env_or("QUILLMOOR_ROOT_PID"), "4242");
}

// Which Host names the server answers to follows from the address it is
// bound to, whatever HOST spelled or named to get there: on this machine
// alone, its own names and HOST as written (as a Host header writes it); on
// any other address, every Host.
TEST(ServedHostNames, OnlyALoopbackBoundAddressLimitsThem) {
  const Texts own = {"localhost", "127.0.0.1", "[::1]"};
  const auto plus = [&](const char* name) {
    Texts names = own;
    names.emplace_back(name);
    return names;
  };
  const struct {
    const char* listen;
    const char* bound;
    Texts names;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", own},
      {"LocalHost", "127.0.0.1", own},
      {"localhost", "::1", own},
      {"::1", "::1", own},
      {"127.0.0.2", "127.0.0.2", plus("127.0.0.2")},
      {"127.255.255.254", "127.255.255.254", plus("127.255.255.254")},
      // Spellings the resolver reads as 127.0.0.1, and a name it maps to the loopback.
      {"127.1", "127.0.0.1", plus("127.1")},
      {"127.000.000.001", "127.0.0.1", plus("127.000.000.001")},
      {"2130706433", "127.0.0.1", plus("2130706433")},
      {"myhost", "127.0.1.1", plus("myhost")},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", plus("[::ffff:127.0.0.1]")},
      {"0:0:0:0:0:0:0:1", "::1", plus("[0:0:0:0:0:0:0:1]")},
      {"0.0.0.0", "0.0.0.0", {}},
      {"::", "::", {}},
      {"128.0.0.1", "128.0.0.1", {}},
      {"192.168.1.20", "192.168.1.20", {}},
      {"::ffff:192.168.1.20", "::ffff:192.168.1.20", {}},
      // A name is judged by where it led, not by how it reads.
      {"localhost.example", "192.0.2.7", {}},
      {"127.0.0.1.nip.io", "192.0.2.7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_served_host_names(c.listen, c.bound), c.names) << c.listen << " " << c.bound;
}

TEST(WorkerChild, RunsItsOneJobAndEnds) {
  struct Case {
    const char* input;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {"exit\n", 0, ""},
      {"exit 3\r\n", 3, ""},
      {"", 1, "No worker job received.\n"},
      {"exit 256\n", 1, "Unknown worker job: exit 256\n"},
      {"run something\n", 1, "Unknown worker job: run something\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_EQ(_run_worker_child(in, err), c.code);
    EXPECT_EQ(err.str(), c.error);
  }
  const char* child[] = {"quillmoor", WORKER_CHILD_MARKER, "pipe"};
  const char* bare[] = {"quillmoor", WORKER_CHILD_MARKER};
  const char* other[] = {"quillmoor", "pipe", WORKER_CHILD_MARKER};
  EXPECT_TRUE(_is_worker_child_start(3, const_cast<char**>(child)));
  EXPECT_FALSE(_is_worker_child_start(2, const_cast<char**>(bare)));
  EXPECT_FALSE(_is_worker_child_start(3, const_cast<char**>(other)));
}

// Every pass takes the folders in their one order. The first pass, which
// makes nothing, stops taking at the first missing folder, so it never holds
// a folder after it (one that a start beside it, holding the missing one it
// has just made, would take next: then both would stop); it only looks at
// those, and one that another program holds stops the start before anything
// is made. The pass that makes takes the missing folder and the rest.
TEST(FolderOrder, NoFolderIsTakenBeforeOneMissingBeforeItAndAHeldOneStopsTheStartFirst) {
  platform::testing::ScratchDir dir;
  const fs::path missing = dir / "a", there = dir / "b", held = dir / "c", missing_too = dir / "d";
  fs::create_directory(there);
  fs::create_directory(held);
  const platform::testing::FolderHolder holder(held);
  ASSERT_TRUE(holder.held());

  const std::vector<WrittenFolder> free_ones = {{missing}, {there}};
  EXPECT_EQ(hold_written_folders(free_ones, false), 0);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(platform::os::folder_lock_holder(there), 0);  // not taken before the missing one
  EXPECT_EQ(hold_written_folders(free_ones, true), 0);
  EXPECT_EQ(platform::os::folder_lock_holder(missing), ::getpid());
  EXPECT_EQ(platform::os::folder_lock_holder(there), ::getpid());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_written_folders({{missing_too}, {held}}, false), 1);
  const std::string refusal = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refusal.find("The data folder " + held.string() + " is in use by process " + std::to_string(holder.pid())),
            std::string::npos)
      << refusal;
  EXPECT_FALSE(fs::exists(missing_too));  // nothing made
}

}  // namespace
}  // namespace quillmoor::app
