// Settings-file, user-data and runtime-file locations.
#include "app/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/testing/env_guard.hpp"
#include "platform/testing/folder_holder.hpp"

using namespace quillmoor::app;
using quillmoor::platform::testing::CwdGuard;
using quillmoor::platform::testing::EnvGuard;
using quillmoor::platform::testing::ScratchDir;
using quillmoor::platform::testing::UmaskGuard;
namespace fs = std::filesystem;

namespace {

const char* const VARS[] = {"QUILLMOOR_USER_DATA_DIR", "QUILLMOOR_ENV_FILE", "QUILLMOOR_USE_USER_DATA_DIR",
                            "QUILLMOOR_TEST_RUNTIME_FILE"};

struct PathsTest : ::testing::Test {
  EnvGuard env;
  ScratchDir home;
  void SetUp() override {
    for (auto v : VARS) env.unset(v);
    env.set("HOME", home.path().string());
  }
  void TearDown() override {
    paths_testing::override_packaged(std::nullopt);
    paths_testing::override_executable_dir(std::nullopt);
  }
};

TEST_F(PathsTest, DevelopmentBuildUsesTheSourceTree) {
  EXPECT_FALSE(is_packaged());  // the test tree is a development build
  fs::path root = bundle_root();
  EXPECT_TRUE(root.is_absolute());
  EXPECT_TRUE(fs::exists(root / "CMakeLists.txt"));
  EXPECT_TRUE(fs::exists(root / "src" / "app"));
  EXPECT_EQ(env_file_path(), root / ".env");
  EXPECT_EQ(runtime_path("data/ai_model_health.json"), root / "data" / "ai_model_health.json");
  EXPECT_EQ(packaged_resource({"static", "index.html"}), root / "static" / "index.html");
}

TEST_F(PathsTest, PackagedBuildKeepsEverythingBesideTheExecutable) {
  paths_testing::override_packaged(true);
  EXPECT_TRUE(fs::exists(executable_dir() / "app_tests"));
  // The folders it makes are made in a stand-in for the executable's folder:
  // beside the test binary, where other tests run at the same time, a data
  // folder that comes and goes would be theirs too.
  ScratchDir exe_dir;
  paths_testing::override_executable_dir(exe_dir.path());
  EXPECT_EQ(bundle_root(), exe_dir.path());
  EXPECT_EQ(env_file_path(), exe_dir / ".env");
  EXPECT_EQ(user_data_dir(), exe_dir / "data");
  EXPECT_TRUE(fs::is_directory(exe_dir / "data"));
  EXPECT_TRUE(user_data_dir_created(exe_dir / "data"));
  EXPECT_EQ(runtime_path("data/ai_model_health.json"), exe_dir / "data" / "ai_model_health.json");

  // The user data folder moves the runtime files but never the settings file;
  // QUILLMOOR_USE_USER_DATA_DIR is not consulted for the settings file.
  ScratchDir data;
  env.set("QUILLMOOR_USER_DATA_DIR", (data / "ud").string()).set("QUILLMOOR_USE_USER_DATA_DIR", "1");
  EXPECT_EQ(runtime_path("data/ai_model_health.json"), data / "ud" / "ai_model_health.json");
  EXPECT_TRUE(fs::is_directory(data / "ud"));
  EXPECT_EQ(env_file_path(), exe_dir / ".env");
}

TEST_F(PathsTest, UserDataDirFromEnvironment) {
  // "~/name" lies in the home folder and is created on the first call.
  env.set("QUILLMOOR_USER_DATA_DIR", "~/qm-data");
  EXPECT_FALSE(fs::exists(home / "qm-data"));
  EXPECT_EQ(user_data_dir(), home / "qm-data");
  EXPECT_TRUE(fs::is_directory(home / "qm-data"));
  EXPECT_EQ(user_data_dir(), home / "qm-data");  // existing folder is fine

  // A relative path stays relative to the working folder.
  ScratchDir cwd;
  CwdGuard in(cwd.path());
  env.set("QUILLMOOR_USER_DATA_DIR", "rel/dir");
  EXPECT_EQ(user_data_dir(), fs::path("rel/dir"));
  EXPECT_TRUE(fs::is_directory(cwd / "rel" / "dir"));

  // A path that names a file cannot become a folder.
  { std::ofstream(cwd / "afile") << "x"; }
  env.set("QUILLMOOR_USER_DATA_DIR", (cwd / "afile").string());
  EXPECT_THROW(user_data_dir(), fs::filesystem_error);
}

// The folders made for the data are their owner's alone (0700) whatever the
// umask, parents made on the way included; a folder that was there keeps its
// mode.
TEST_F(PathsTest, FoldersMadeForTheDataArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    ScratchDir d;
    fs::permissions(d.path(), fs::perms(0755));
    UmaskGuard umask(mask);
    env.set("QUILLMOOR_USER_DATA_DIR", (d / "a" / "ud").string());
    EXPECT_EQ(user_data_dir(), d / "a" / "ud");
    EXPECT_TRUE(user_data_dir_created(d / "a" / "ud"));
    for (const fs::path& made : {d / "a", d / "a" / "ud"})
      EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << made;
    EXPECT_EQ(fs::status(d.path()).permissions(), fs::perms(0755));

    // Made once: a later call changes no mode.
    fs::permissions(d / "a" / "ud", fs::perms(0750));
    EXPECT_FALSE(create_private_folders(d / "a" / "ud"));
    EXPECT_EQ(fs::status(d / "a" / "ud").permissions(), fs::perms(0750));
    EXPECT_TRUE(create_private_folders(d / "a" / "ud" / "state"));
    EXPECT_EQ(fs::status(d / "a" / "ud" / "state").permissions(), fs::perms(0700));
  }
  // A file on the way is named: no folder can be made in its place.
  ScratchDir d;
  { std::ofstream(d / "afile") << "x"; }
  try {
    create_private_folders(d / "afile" / "sub");
    ADD_FAILURE() << "made a folder below a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), d / "afile");
  }
}

TEST_F(PathsTest, EnvFileSelection) {
  ScratchDir d;
  env.set("QUILLMOOR_USER_DATA_DIR", (d / "ud").string());
  // Only exactly "1" sends the development settings file to the user data folder.
  for (const char* v : {"true", "yes", "0", ""}) {
    env.set("QUILLMOOR_USE_USER_DATA_DIR", v);
    EXPECT_EQ(env_file_path(), bundle_root() / ".env") << v;
    EXPECT_EQ(runtime_path("data/x.json"), bundle_root() / "data" / "x.json") << v;
  }
  env.set("QUILLMOOR_USE_USER_DATA_DIR", "1");
  // Asked before the start holds the folders it writes, so it makes none;
  // the runtime files' path makes the user data folder.
  EXPECT_EQ(env_file_path(), d / "ud" / ".env");
  EXPECT_EQ(runtime_path_location("data/x.json"), d / "ud" / "x.json");
  EXPECT_FALSE(fs::exists(d / "ud"));
  EXPECT_EQ(runtime_path("data/x.json"), d / "ud" / "x.json");
  EXPECT_TRUE(fs::is_directory(d / "ud"));

  // QUILLMOOR_ENV_FILE wins over every rule; empty it is ignored.
  env.set("QUILLMOOR_ENV_FILE", "~/conf/.env");
  EXPECT_EQ(env_file_path(), home / "conf" / ".env");
  EXPECT_FALSE(fs::exists(home / "conf"));  // nothing is created
  paths_testing::override_packaged(true);
  EXPECT_EQ(env_file_path(), home / "conf" / ".env");
  env.set("QUILLMOOR_ENV_FILE", "");
  EXPECT_EQ(env_file_path(), executable_dir() / ".env");
}

TEST_F(PathsTest, RuntimePathVariable) {
  env.set("QUILLMOOR_TEST_RUNTIME_FILE", "~/h.json");
  EXPECT_EQ(runtime_path("data/h.json", "QUILLMOOR_TEST_RUNTIME_FILE"), home / "h.json");
  env.set("QUILLMOOR_TEST_RUNTIME_FILE", "");
  EXPECT_EQ(runtime_path("data/h.json", "QUILLMOOR_TEST_RUNTIME_FILE"), bundle_root() / "data" / "h.json");
  EXPECT_EQ(runtime_path("data/h.json", ""), bundle_root() / "data" / "h.json");
}

TEST_F(PathsTest, ExpandUser) {
  EXPECT_EQ(expand_user("~"), home.path());
  EXPECT_EQ(expand_user("~/a/b"), home / "a" / "b");
  EXPECT_EQ(expand_user("a/~/b"), fs::path("a/~/b"));
  EXPECT_EQ(expand_user("/x"), fs::path("/x"));
  EXPECT_EQ(expand_user("~root/x"), fs::path("/root/x"));
  EXPECT_THROW(expand_user("~no-such-user-qm/x"), std::runtime_error);
}

}  // namespace

namespace {

// While the guard is on, a write into a folder first holds it: a folder
// another program holds fails the write, naming the folder and the holder;
// one removed and made again under the program is held anew and said to
// have come back (its files are then written again); one held passes.
TEST_F(PathsTest, AWriteIntoAFolderHoldsItOrNamesItsHolder) {
  ScratchDir d;
  const fs::path taken = d / "taken", ours = d / "ours";
  fs::create_directories(taken);
  fs::create_directories(ours);
  const quillmoor::platform::testing::FolderHolder child(taken);
  ASSERT_TRUE(child.held());
  const pid_t holder = child.pid();

  EXPECT_FALSE(check_written_folder(taken));  // no guard: nothing is checked
  guard_written_folders(true);
  try {
    check_written_folder(taken);
    ADD_FAILURE() << "written into a folder another program holds";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The data folder " + taken.string() + " is in use by process " +
                                         std::to_string(holder) + " (another Quillmoor program)");
  }
  const FolderHold refused = hold_written_folder(taken);
  EXPECT_EQ(refused.outcome, FolderHold::Outcome::taken);
  EXPECT_EQ(refused.holder, holder);

  EXPECT_EQ(hold_written_folder(ours).outcome, FolderHold::Outcome::held);
  EXPECT_FALSE(check_written_folder(ours));
  EXPECT_EQ(hold_written_folder(d / "." / "ours").outcome, FolderHold::Outcome::held);  // held already, by any name
  fs::remove_all(ours);
  EXPECT_FALSE(check_written_folder(ours));  // gone: the write fails on its own
  fs::create_directories(ours);
  EXPECT_TRUE(check_written_folder(ours));  // made again: held anew, and it came back
  EXPECT_FALSE(check_written_folder(ours));
  guard_written_folders(false);
}

}  // namespace
