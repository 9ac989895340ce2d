// Credential tokens: Fernet against the published vector and tampered tokens,
// the key file, and the token forms this build refuses.
#include "app/credentials/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/log_capture_test_util.hpp"
#include "app/paths.hpp"
#include "app/state/test_util.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/testing/env_guard.hpp"

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using platform::testing::EnvGuard;
using platform::testing::ScratchDir;

// The Fernet specification's published vector: key, IV 0..15, time
// 1985-10-26T01:20:00-07:00, plaintext "hello".
constexpr char VECTOR_KEY[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr char VECTOR_TOKEN[] =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t VECTOR_TIME = 499162800;

crypto::Bytes vector_iv() {
  crypto::Bytes iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
  return iv;
}

std::string text_of(const crypto::Bytes& b) { return crypto::to_text(b); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Re-signs a token's bytes after a change, as an attacker who knows the
// signing key would; used to reach the checks behind the MAC.
std::string resign(crypto::Bytes data, std::string_view key) {
  crypto::Bytes raw = crypto::base64url_decode(key);
  crypto::Bytes signing(raw.begin(), raw.begin() + 16);
  data.resize(data.size() - 32);
  auto mac = crypto::hmac_sha256(signing, crypto::ByteView(data));
  data.insert(data.end(), mac.begin(), mac.end());
  return crypto::base64url_encode(data);
}

TEST(Fernet, PublishedVector) {
  Fernet f(VECTOR_KEY);
  EXPECT_EQ(f.encrypt_at_time(crypto::bytes_of("hello"), VECTOR_TIME, vector_iv()), VECTOR_TOKEN);
  EXPECT_EQ(text_of(f.decrypt(VECTOR_TOKEN)), "hello");
  // Read without an age limit, decades later.
  auto token = f.encrypt(crypto::bytes_of("hello"));
  EXPECT_NE(token, VECTOR_TOKEN);
  EXPECT_EQ(token.substr(0, 2), "gA");
  EXPECT_EQ(text_of(f.decrypt(token)), "hello");
}

TEST(Fernet, TamperedAndForeignTokensAreInvalid) {
  Fernet f(VECTOR_KEY);
  const crypto::Bytes good = crypto::base64url_decode(VECTOR_TOKEN);

  auto flipped = [&](std::size_t i) {
    crypto::Bytes d = good;
    d[i] ^= 0x01;
    return crypto::base64url_encode(d);
  };
  crypto::Bytes other_version = good;
  other_version[0] = 0x81;
  crypto::Bytes other_iv = good;
  other_iv[24] ^= 0x01;  // last IV byte: the padding of the only block comes out wrong
  crypto::Bytes ragged = good;
  ragged.insert(ragged.begin() + 25, 0x00);  // ciphertext not whole blocks

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"changed ciphertext", flipped(30)},
      {"changed time", flipped(5)},
      {"changed MAC", flipped(good.size() - 1)},
      {"other version, re-signed", resign(other_version, VECTOR_KEY)},
      {"other IV, re-signed", resign(other_iv, VECTOR_KEY)},
      {"ragged ciphertext, re-signed", resign(ragged, VECTOR_KEY)},
      {"too short", crypto::base64url_encode(crypto::Bytes(good.begin(), good.begin() + 40))},
      {"not base64", "%%%%"},
      {"empty", ""},
      {"other key", Fernet(Fernet::generate_key()).encrypt(crypto::bytes_of("hello"))},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(f.decrypt(token), InvalidToken);
  }
}

TEST(Fernet, KeyMustBe32UrlSafeBytes) {
  for (std::string key : {std::string(""), std::string("abc"), crypto::base64url_encode(crypto::Bytes(31, 1)),
                          crypto::base64url_encode(crypto::Bytes(33, 1)), std::string(43, '*') + "="}) {
    SCOPED_TRACE(key);
    try {
      Fernet f(key);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Fernet key must be 32 url-safe base64-encoded bytes.");
    }
  }
  auto key = Fernet::generate_key();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(crypto::base64url_decode(key).size(), 32u);
  EXPECT_NE(key, Fernet::generate_key());
}

// A scratch user data folder for each test.
class CredentialTokens : public ::testing::Test {
 protected:
  CredentialTokens() { env.set("QUILLMOOR_USER_DATA_DIR", (scratch / "data").string()); }
  ~CredentialTokens() override { credentials_testing::set_chmod_hook(nullptr); }
  fs::path data_dir() const { return scratch / "data"; }
  fs::path key_path() const { return data_dir() / "credentials.key"; }

  ScratchDir scratch;
  EnvGuard env;
};

TEST_F(CredentialTokens, FirstUseCreatesPrivateKeyFileInPrivateFolder) {
  EXPECT_EQ(_linux_secret_key_path(), key_path());  // the call creates the folder

  const std::string secret = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  std::string token = encrypt_private_key(secret);
  EXPECT_EQ(token.rfind("fernet:", 0), 0u);

  const std::string content = read_file(key_path());
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(crypto::base64url_decode(content.substr(0, 44)).size(), 32u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);  // the program made the folder
  // Only the key file is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);

  // The token is a Fernet token under that key, and the key is not rewritten.
  EXPECT_EQ(text_of(Fernet(content.substr(0, 44)).decrypt(token.substr(7))), secret);
  std::string again = encrypt_private_key(secret);
  EXPECT_NE(again, token);
  EXPECT_EQ(read_file(key_path()), content);
  EXPECT_EQ(decrypt_private_key(token), secret);
  EXPECT_EQ(decrypt_private_key(again), secret);
  // The secret is nowhere in the token's text.
  EXPECT_EQ(token.find(secret), std::string::npos);
}

// The default data folder is the program's own: whatever mode it had, the
// key is written only once the folder is private (0700).
TEST(CredentialDefaultFolder, DefaultFolderIsMadePrivate) {
  EnvGuard env;
  env.unset("QUILLMOOR_USER_DATA_DIR");
  // The default folder sits beside the executable; a stand-in for its folder
  // keeps it out of the build tree, where other tests run at the same time.
  paths_testing::override_packaged(true);
  ScratchDir exe_dir;
  paths_testing::override_executable_dir(exe_dir.path());
  const fs::path folder = exe_dir / "data";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));

  EXPECT_EQ(_linux_secret_key_path(), folder / "credentials.key");
  const std::string token = encrypt_private_key("secret");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "credentials.key"), 0600u);
  EXPECT_EQ(decrypt_private_key(token), "secret");

  paths_testing::override_executable_dir(std::nullopt);
  paths_testing::override_packaged(std::nullopt);
}

// A chosen data folder that was there before keeps its mode; a warning says
// when other users can read it.
TEST_F(CredentialTokens, ChosenFolderThatExistedKeepsItsMode) {
  for (unsigned mode : {0755u, 0750u, 0711u}) {
    SCOPED_TRACE(mode);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms(mode));
    testing::NamedLogCapture logs({"app.credentials"});
    encrypt_private_key("secret");
    EXPECT_EQ(mode_of(data_dir()), mode);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    if (mode & 044)
      EXPECT_EQ(logs.messages(30), std::vector<std::string>{"The credentials folder " + data_dir().string() +
                                                            " can be read by other users; its mode is left as it is"});
    else
      EXPECT_TRUE(logs.messages(30).empty());
  }
}

TEST_F(CredentialTokens, KeyFileOpenToOthersIsTightenedWhenRead) {
  fs::create_directories(data_dir());
  for (bool chmod_works : {true, false}) {
    SCOPED_TRACE(chmod_works);
    write_file(key_path(), std::string(VECTOR_KEY) + "\n");
    fs::permissions(key_path(), fs::perms(0644));
    credentials_testing::set_chmod_hook([&](const fs::path&) { return chmod_works; });
    testing::NamedLogCapture logs({"app.credentials"});
    // The key is used either way.
    EXPECT_EQ(decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN), "hello");
    auto warnings = logs.messages(30);
    ASSERT_EQ(warnings.size(), 1u);
    if (chmod_works) {
      EXPECT_EQ(mode_of(key_path()), 0600u);
      EXPECT_EQ(warnings[0], "The credentials key file " + key_path().string() +
                                 " was open to other users (mode 0644); its mode is now 0600");
      // Once tightened, nothing more is said.
      decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN);
      EXPECT_EQ(logs.messages(30).size(), 1u);
    } else {
      EXPECT_EQ(mode_of(key_path()), 0644u);
      EXPECT_EQ(warnings[0].rfind("Could not chmod credentials key file: ", 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find(key_path().string()), std::string::npos);
    }
  }
}

// Where the file system has no hard links (vfat, exFAT), the key file is
// still made whole, its owner's alone, with nothing left beside it.
TEST_F(CredentialTokens, KeyFileIsMadeWhereTheFileSystemHasNoHardLinks) {
  state_testing::FakeFileSystem files;
  files.no_hard_links = true;
  const std::string token = encrypt_private_key("secret");
  EXPECT_EQ(files.noreplace_renames, 1);  // named by the rename that never replaces
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(read_file(key_path()).size(), 45u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(decrypt_private_key(token), "secret");
}

// The mode is mended on the very file that was read: a file put in the key
// file's place between the read and the mending keeps its own mode.
TEST_F(CredentialTokens, KeyFileModeIsMendedOnTheFileThatWasRead) {
  fs::create_directories(data_dir());
  write_file(key_path(), std::string(VECTOR_KEY) + "\n");
  fs::permissions(key_path(), fs::perms(0644));
  const fs::path read_one = data_dir() / "read.key";
  credentials_testing::set_chmod_hook([&](const fs::path& p) {
    if (p == key_path() && !fs::exists(read_one)) {
      fs::rename(key_path(), read_one);
      write_file(key_path(), std::string(VECTOR_KEY) + "\n");
      fs::permissions(key_path(), fs::perms(0644));
    }
    return true;
  });
  EXPECT_EQ(decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN), "hello");
  EXPECT_EQ(mode_of(read_one), 0600u);
  EXPECT_EQ(mode_of(key_path()), 0644u);
}

// Two processes that make the key at once: the file another one finished
// first is never replaced, and its key is the one used.
TEST_F(CredentialTokens, KeyCreatedMeanwhileByAnotherProcessWins) {
  // The chmod of our temporary key file is the moment between our check for
  // the key file and our naming of it: the other process finishes then.
  bool raced = false;
  credentials_testing::set_chmod_hook([&](const fs::path& p) {
    if (p == key_path() && !raced) {
      raced = true;
      write_file(key_path(), std::string(VECTOR_KEY) + "\n");
    }
    return true;
  });
  const std::string token = encrypt_private_key("secret");
  EXPECT_TRUE(raced);
  EXPECT_EQ(read_file(key_path()), std::string(VECTOR_KEY) + "\n");
  EXPECT_EQ(text_of(Fernet(VECTOR_KEY).decrypt(token.substr(7))), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);  // no temporary file

  // Without the hook: threads making the key at once all end with one key.
  credentials_testing::set_chmod_hook(nullptr);
  for (int round = 0; round < 20; ++round) {
    fs::remove(key_path());
    std::vector<std::string> tokens(4);
    std::vector<std::thread> threads;
    for (auto& t : tokens) threads.emplace_back([&t] { t = encrypt_private_key("secret"); });
    for (auto& t : threads) t.join();
    for (const auto& t : tokens) ASSERT_EQ(decrypt_private_key(t), "secret") << "round " << round;
  }
}

TEST_F(CredentialTokens, NonAsciiSecretRoundTrips) {
  const std::string secret = "Schl\xc3\xbc" "ssel \xe2\x82\xac \xf0\x9f\x94\x91";
  EXPECT_EQ(decrypt_private_key(encrypt_private_key(secret)), secret);
}

TEST_F(CredentialTokens, EmptyValuesAndForeignForms) {
  try {
    encrypt_private_key("");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Private key is required.");
  }
  // Nothing to decrypt: no key file is read or made.
  EXPECT_EQ(decrypt_private_key(""), "");
  EXPECT_FALSE(fs::exists(key_path()));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+s=", "Windows DPAPI is required to decrypt wallet credentials."},
      {"AQAAANCMnd8BFdERjHoAwE/Cl+s=", "Credential token format is not supported on this platform."},
      {std::string("FERNET:") + VECTOR_TOKEN, "Credential token format is not supported on this platform."},
      {std::string(" fernet:") + VECTOR_TOKEN, "Credential token format is not supported on this platform."},
  };
  for (const auto& [token, text] : refused) {
    SCOPED_TRACE(token);
    try {
      decrypt_private_key(token);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_FALSE(_supports_windows_dpapi());
  try {
    _crypt_protect(crypto::bytes_of("x"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Windows DPAPI is required to encrypt wallet credentials.");
  }
}

TEST_F(CredentialTokens, KeyFileWithCarriageReturnAndBlankLinesReadsTheSameKey) {
  fs::create_directories(data_dir());
  write_file(key_path(), std::string("\n ") + VECTOR_KEY + "\r\n\r\n");
  EXPECT_EQ(decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN), "hello");
  // An existing file is never rewritten.
  EXPECT_EQ(read_file(key_path()), std::string("\n ") + VECTOR_KEY + "\r\n\r\n");
}

TEST_F(CredentialTokens, KeyFileThatHoldsNoKeyFailsAndStaysUnchanged) {
  fs::create_directories(data_dir());
  write_file(key_path(), "not a key\n");
  try {
    encrypt_private_key("secret");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Fernet key must be 32 url-safe base64-encoded bytes.");
  }
  EXPECT_THROW(decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN), std::invalid_argument);
  EXPECT_EQ(read_file(key_path()), "not a key\n");
}

TEST_F(CredentialTokens, TokensOfAnotherKeyOrDamagedFail) {
  // No key file: reading a Fernet token makes none, it fails naming the file.
  const std::string missing = "The credentials key file " + key_path().string() +
                              " is missing: the stored credentials cannot be read until it is put back.";
  try {
    decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN);
    ADD_FAILURE() << "read without a key";
  } catch (const MissingKeyFile& e) {
    EXPECT_EQ(e.what(), missing);
  }
  EXPECT_FALSE(fs::exists(key_path()));

  std::string token = encrypt_private_key("secret");
  std::string damaged = token;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decrypt_private_key(damaged), InvalidToken);
  EXPECT_THROW(decrypt_private_key("fernet:"), InvalidToken);
  EXPECT_THROW(decrypt_private_key("fernet:gAAA\xc3\xa9"), std::invalid_argument);

  // A lost key file: earlier tokens cannot be read, and no new key is made
  // in its place; put back, it reads them again.
  const std::string key = read_file(key_path());
  fs::remove(key_path());
  EXPECT_THROW(decrypt_private_key(token), MissingKeyFile);
  EXPECT_FALSE(fs::exists(key_path()));
  write_file(key_path(), key);
  EXPECT_EQ(decrypt_private_key(token), "secret");
  // Another key file: the cipher's error.
  write_file(key_path(), Fernet::generate_key() + "\n");
  EXPECT_THROW(decrypt_private_key(token), InvalidToken);
}

TEST_F(CredentialTokens, DecryptedBytesMustBeUtf8) {
  fs::create_directories(data_dir());
  write_file(key_path(), std::string(VECTOR_KEY) + "\n");
  std::string token = Fernet(VECTOR_KEY).encrypt(crypto::Bytes{0x66, 0xff, 0x66});
  EXPECT_THROW(decrypt_private_key("fernet:" + token), std::invalid_argument);
}

TEST_F(CredentialTokens, ModeThatCannotBeSetWritesNoKey) {
  for (const char* refused : {"folder", "file"}) {
    SCOPED_TRACE(refused);
    fs::remove_all(data_dir());
    // The program makes the folder (0700), so it keeps it private: a mode
    // changed since is set back before the key is written.
    EXPECT_EQ(mode_of(_linux_secret_key_path().parent_path()), 0700u);
    fs::permissions(data_dir(), fs::perms(0755));
    testing::NamedLogCapture logs({"app.credentials"});
    const fs::path target = std::string(refused) == "folder" ? data_dir() : key_path();
    credentials_testing::set_chmod_hook([&](const fs::path& p) { return p != target; });
    EXPECT_THROW(encrypt_private_key("secret"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(data_dir()));  // neither the key nor a temporary file
    auto warnings = logs.messages(30);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not chmod credentials key file: ", 0), 0u);
    EXPECT_NE(warnings[0].find(target.string()), std::string::npos);
    EXPECT_EQ(logs.all_text().find("secret"), std::string::npos);
  }
  credentials_testing::set_chmod_hook(nullptr);
  EXPECT_NO_THROW(encrypt_private_key("secret"));
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
}

// What stands in the key file's place and is no key file is refused at once,
// naming the file, by the read and by the first store alike: never waited on
// (a FIFO), never read for gigabytes (a device, a huge file), never replaced.
TEST_F(CredentialTokens, KeyFileThatIsNoKeyFileIsRefusedAtOnce) {
  const std::string name = "The credentials key file " + key_path().string();
  const std::string not_regular = name + " is not a regular file.";
  const std::string too_large = name + " is too large to hold a key (more than 1024 bytes).";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(key_path().c_str(), 0600), 0); }, not_regular},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", key_path()); }, not_regular},
      {"folder", [&] { fs::create_directories(key_path() / "inside"); }, not_regular},
      {"sparse file of 8 GiB", [&] {
         write_file(key_path(), VECTOR_KEY);
         fs::resize_file(key_path(), 8ull << 30);
       },
       too_large},
      {"key padded past 1 KiB", [&] { write_file(key_path(), std::string(VECTOR_KEY) + std::string(1024 - 44, '\n') + " "); },
       too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.arrange();
    const auto kind = fs::symlink_status(key_path()).type();
    // A blocked read is set free after 10 s, so that the fault fails the test
    // instead of hanging it.
    std::atomic<bool> done{false};
    std::thread guard([&] {
      for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done && kind == fs::file_type::fifo) {
        ADD_FAILURE() << "blocked on the FIFO";
        ::close(::open(key_path().c_str(), O_WRONLY | O_NONBLOCK));
      }
    });
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0)
          decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN);
        else
          encrypt_private_key("secret");
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.error) << call;
      }
    }
    done = true;
    guard.join();
    EXPECT_EQ(fs::symlink_status(key_path()).type(), kind);
  }

  // A key with white space around it up to the bound is read.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  write_file(key_path(), std::string(VECTOR_KEY) + std::string(1024 - 44, '\n'));
  EXPECT_EQ(decrypt_private_key(std::string("fernet:") + VECTOR_TOKEN), "hello");
}

}  // namespace
}  // namespace quillmoor::app
