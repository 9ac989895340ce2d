// Credential tokens: Fernet under the key file, and the Windows forms that
// this build refuses.
#include "app/credentials/credentials.hpp"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/config.hpp"
#include "app/credentials/internal.hpp"
#include "app/paths.hpp"
#include "app/state/state.hpp"
#include "platform/clock.hpp"
#include "platform/crypto/aes.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/file_read.hpp"
#include "platform/log/log.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace fs = std::filesystem;
namespace crypto = platform::crypto;
using credentials_internal::logger;

namespace {

constexpr std::uint8_t FERNET_VERSION = 0x80;
constexpr std::size_t FERNET_HEADER = 1 + 8 + 16;  // version, time, IV
constexpr std::size_t FERNET_MAC = 32;
constexpr const char* FERNET_KEY_ERROR = "Fernet key must be 32 url-safe base64-encoded bytes.";

// ---- key file ----

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<bool(const fs::path&)>& chmod_hook() {
  static std::function<bool(const fs::path&)> hook;
  return hook;
}
bool chmod_allowed(const fs::path& path) {
  std::lock_guard lk(hook_mutex());
  return !chmod_hook() || chmod_hook()(path);
}

[[noreturn]] void throw_fs(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// The key file's folder is made private (0700) where the program chose it:
// the default data folder, or a chosen folder (QUILLMOOR_USER_DATA_DIR) that
// this process created. A chosen folder that was there keeps its mode, with a
// warning when other users can read it.
void secure_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw_fs("cannot read folder permissions", folder, errno);
  if (env_value("QUILLMOOR_USER_DATA_DIR") && !user_data_dir_created(folder)) {
    if (st.st_mode & (S_IRGRP | S_IROTH))
      logger().warning("The credentials folder {} can be read by other users; its mode is left as it is",
                       folder.string());
    return;
  }
  if ((st.st_mode & 07777) == 0700) return;
  if (!chmod_allowed(folder)) throw_fs("cannot set folder permissions", folder, EPERM);
  if (::chmod(folder.c_str(), 0700) != 0) throw_fs("cannot set folder permissions", folder, errno);
}

// Sets the open file `fd` (named `path`) to mode 0600; throws
// fs::filesystem_error when that is refused or fails.
void make_owner_only(int fd, const fs::path& path) {
  if (!chmod_allowed(path)) throw_fs("cannot set file permissions", path, EPERM);
  if (::fchmod(fd, 0600) != 0) throw_fs("cannot set file permissions", path, errno);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_fs("cannot write file", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Gives the finished file `tmp` the name `path` unless `path` exists, as
// every file the program makes new is placed (a link, else where the file
// system has none a rename that never replaces); answers false when it exists.
bool place_without_replacing(const fs::path& tmp, const fs::path& path) {
  try {
    return state_file_system().place_new(tmp, path);
  } catch (const FileOperationError& e) {
    throw_fs("cannot create file", path, e.error());
  }
}

// Creates `path` holding `content`, never readable by others and never over
// an existing file: a temporary file made with mode 0600 (and set to exactly
// that), filled and flushed, then given the name only if nobody has taken it
// meanwhile, so that of two processes creating the key at once the first one
// wins and the file always appears whole. Answers false when another
// creation won. A mode that cannot be set leaves nothing behind and is logged.
bool create_key_file(const fs::path& path, const std::string& content) {
  const fs::path folder = path.parent_path();
  // The folder is this program's (held anew when it was made again).
  check_written_folder(folder);
  try {
    secure_folder(folder);
  } catch (const fs::filesystem_error& e) {
    logger().warning("Could not chmod credentials key file: {}", platform::error_text(e));
    throw;
  }
  const fs::path tmp =
      folder / ("." + path.filename().string() + "." + crypto::hex_encode(crypto::random_bytes(8)) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_fs("cannot create file", tmp, errno);
  bool placed = false;
  try {
    try {
      make_owner_only(fd, path);
    } catch (const fs::filesystem_error& e) {
      logger().warning("Could not chmod credentials key file: {}", platform::error_text(e));
      throw;
    }
    write_all(fd, content, tmp);
    if (::fsync(fd) != 0) throw_fs("cannot write file", tmp, errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw_fs("cannot write file", tmp, errno);
    placed = place_without_replacing(tmp, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());  // after a link, or when another creation won
  // Make the new name durable; a failure here loses nothing but durability.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return placed;
}

// A key file holds 44 key characters and a line feed; white space around
// the key is allowed up to this size, and nothing longer is read.
constexpr std::size_t KEY_FILE_MAX_BYTES = 1024;

// A key file that stands there and cannot be read as one: the text names the
// file, `cause` says what is wrong with it.
class KeyFileError : public std::runtime_error {
 public:
  KeyFileError(const fs::path& path, std::string cause)
      : std::runtime_error("The credentials key file " + path.string() + " is " + cause + "."),
        cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The key file's content, or none when there is no file at `path`. Anything
// but a regular file of a key's size is refused at once, naming the file: a
// FIFO or a device in its place is never waited on or read. A file that
// others may read or change is set to 0600 first, with a warning; when that
// fails it is logged and the key used.
std::optional<std::string> read_key_file(const fs::path& path) {
  using Outcome = platform::FileRead::Outcome;
  // The mode is checked, and mended, on the file that was read: never on
  // whatever stands at the path a moment later.
  auto keep_private = [&path](int fd, const struct stat& st, std::string_view) {
    if ((st.st_mode & 077) == 0) return;
    try {
      make_owner_only(fd, path);
      logger().warning("The credentials key file {} was open to other users (mode {}); its mode is now 0600",
                       path.string(), fmt::format("{:04o}", st.st_mode & 07777));
    } catch (const fs::filesystem_error& e) {
      logger().warning("Could not chmod credentials key file: {}", platform::error_text(e));
    }
  };
  platform::FileRead file = platform::read_regular_file(path, KEY_FILE_MAX_BYTES, keep_private);
  switch (file.outcome) {
    case Outcome::read:
      break;
    case Outcome::open_failed:
      if (file.error == ENOENT) {
        // A link whose target is gone is no missing file: a key made here
        // would be written where the link points, or not at all.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
          throw KeyFileError(path, "a symbolic link to a file that does not exist");
        return std::nullopt;
      }
      throw_fs("cannot open file", path, file.error);
    case Outcome::stat_failed:
    case Outcome::read_failed:
      throw_fs("cannot read file", path, file.error);
    case Outcome::not_regular:
      throw KeyFileError(path, "not a regular file");
    case Outcome::too_large:
      throw KeyFileError(path, fmt::format("too large to hold a key (more than {} bytes)", KEY_FILE_MAX_BYTES));
  }
  return std::move(file.text);
}

// Strips the ASCII white space bytes (space, \t, \n, \v, \f, \r) at both ends.
std::string_view strip_ascii_space(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool starts_with(std::string_view s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// ---- Fernet -----------------------------------------------------------------------------

Fernet::Fernet(std::string_view key) {
  crypto::Bytes raw;
  try {
    raw = crypto::base64url_decode(key);
  } catch (const std::invalid_argument&) {
    throw platform::ValueError(FERNET_KEY_ERROR);
  }
  if (raw.size() != 32) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw platform::ValueError(FERNET_KEY_ERROR);
  }
  std::copy(raw.begin(), raw.begin() + 16, signing_key_.begin());
  std::copy(raw.begin() + 16, raw.end(), encryption_key_.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  crypto::Bytes raw = crypto::random_bytes(32);
  std::string key = crypto::base64url_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::string Fernet::encrypt(crypto::ByteView data) const {
  double now = platform::now();
  std::uint64_t t = now > 0 ? static_cast<std::uint64_t>(std::floor(now)) : 0;
  return encrypt_at_time(data, t, crypto::random_bytes(16));
}

std::string Fernet::encrypt_at_time(crypto::ByteView data, std::uint64_t time, crypto::ByteView iv) const {
  if (iv.size() != 16) throw std::invalid_argument("The Fernet IV must be 16 bytes.");
  crypto::Bytes token;
  token.reserve(FERNET_HEADER + data.size() + 16 + FERNET_MAC);
  token.push_back(FERNET_VERSION);
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<std::uint8_t>(time >> shift));
  token.insert(token.end(), iv.begin(), iv.end());
  crypto::Bytes ct = crypto::aes128_cbc_encrypt(encryption_key_, iv, data);
  token.insert(token.end(), ct.begin(), ct.end());
  crypto::Hash32 mac = crypto::hmac_sha256(signing_key_, crypto::ByteView(token));
  token.insert(token.end(), mac.begin(), mac.end());
  return crypto::base64url_encode(token);
}

crypto::Bytes Fernet::decrypt(std::string_view token) const {
  crypto::Bytes data;
  try {
    data = crypto::base64url_decode(token);
  } catch (const std::invalid_argument&) {
    throw InvalidToken();
  }
  // Version, time, IV, at least one cipher block, MAC.
  if (data.size() < FERNET_HEADER + 16 + FERNET_MAC || data[0] != FERNET_VERSION) throw InvalidToken();
  const std::size_t signed_len = data.size() - FERNET_MAC;
  crypto::Hash32 mac = crypto::hmac_sha256(signing_key_, crypto::ByteView(data.data(), signed_len));
  if (!crypto::constant_time_equal(crypto::ByteView(mac), crypto::ByteView(data.data() + signed_len, FERNET_MAC)))
    throw InvalidToken();
  crypto::ByteView iv(data.data() + 9, 16);
  crypto::ByteView ct(data.data() + FERNET_HEADER, signed_len - FERNET_HEADER);
  try {
    return crypto::aes128_cbc_decrypt(encryption_key_, iv, ct);
  } catch (const crypto::DecryptError&) {
    throw InvalidToken();
  }
}

// ---- credential tokens ---------------------------------------------------------------------

bool _supports_windows_dpapi() {
  // Windows data protection is not built into this (Linux) program.
  return false;
}

std::string _crypt_protect(crypto::ByteView data) {
  (void)data;
  // Only reachable where Windows data protection exists, which this build lacks.
  throw std::runtime_error("Windows DPAPI is required to encrypt wallet credentials.");
}

crypto::Bytes _crypt_unprotect(std::string_view token) {
  (void)token;
  // Only reachable where Windows data protection exists, which this build lacks.
  throw std::runtime_error("Windows DPAPI is required to decrypt wallet credentials.");
}

fs::path _linux_secret_key_path() { return user_data_dir() / "credentials.key"; }

MissingKeyFile::MissingKeyFile(const fs::path& path)
    : std::runtime_error("The credentials key file " + path.string() +
                         " is missing: the stored credentials cannot be read until it is put back.") {}

namespace {

// The cipher over the key in the key file; none when there is no key file.
std::optional<Fernet> cipher_from_key_file(const fs::path& path) {
  std::optional<std::string> content = read_key_file(path);
  if (!content) return std::nullopt;
  try {
    Fernet cipher{strip_ascii_space(*content)};
    OPENSSL_cleanse(content->data(), content->size());
    return cipher;
  } catch (...) {
    OPENSSL_cleanse(content->data(), content->size());
    throw;
  }
}

}  // namespace

Fernet _load_fernet() {
  const fs::path path = _linux_secret_key_path();
  if (auto cipher = cipher_from_key_file(path)) return std::move(*cipher);
  throw MissingKeyFile(path);
}

Fernet _load_or_create_fernet() {
  const fs::path path = _linux_secret_key_path();
  if (auto cipher = cipher_from_key_file(path)) return std::move(*cipher);
  std::string content = Fernet::generate_key();
  content += '\n';
  bool created = false;
  try {
    created = create_key_file(path, content);
  } catch (...) {
    OPENSSL_cleanse(content.data(), content.size());
    throw;
  }
  if (created) {
    Fernet cipher{std::string_view(content).substr(0, content.size() - 1)};
    OPENSSL_cleanse(content.data(), content.size());
    return cipher;
  }
  // Another process created the key first: its key is the one to use.
  OPENSSL_cleanse(content.data(), content.size());
  logger().debug("The credentials key file {} was created by another process; using its key", path.string());
  return _load_fernet();
}

std::string encrypt_private_key(std::string_view value) {
  if (value.empty()) throw std::invalid_argument("Private key is required.");
  if (_supports_windows_dpapi()) return std::string(_DPAPI_PREFIX) + _crypt_protect(crypto::bytes_of(value));
  return std::string(_FERNET_PREFIX) + _load_or_create_fernet().encrypt(crypto::bytes_of(value));
}

std::string encrypt_for_saving(std::string_view secret, bool key_must_exist) {
  if (secret.empty()) throw std::invalid_argument("Private key is required.");
  fs::path path;
  const auto refused = [&path](const std::string& cause) {
    return ChangeNotSaved("Credentials cannot be saved: " + path.string() + ": " + cause);
  };
  try {
    path = _linux_secret_key_path();
  } catch (const fs::filesystem_error& e) {
    path = e.path1();  // the data folder itself cannot be made
    throw refused(e.code().message());
  }
  std::optional<Fernet> cipher;
  try {
    if (key_must_exist)
      cipher = cipher_from_key_file(path);
    else
      cipher = _load_or_create_fernet();
  } catch (const KeyFileError& e) {
    throw refused(e.cause());
  } catch (const fs::filesystem_error& e) {
    throw refused(e.code().message());
  } catch (const MissingKeyFile&) {
    throw refused("missing");  // taken away while it was being made
  } catch (const std::invalid_argument& e) {
    throw refused(std::string("it holds no key: ") + platform::error_text(e));
  } catch (const std::exception& e) {
    throw refused(platform::error_text(e));
  }
  if (!cipher)
    throw refused("missing, while stored credentials were encrypted with its key: put it back, or clear them first");
  return std::string(_FERNET_PREFIX) + cipher->encrypt(crypto::bytes_of(secret));
}

std::string decrypt_private_key(std::string_view token) {
  if (token.empty()) return "";
  crypto::Bytes plain;
  if (starts_with(token, _DPAPI_PREFIX)) {
    plain = _crypt_unprotect(token.substr(std::string_view(_DPAPI_PREFIX).size()));
  } else if (starts_with(token, _FERNET_PREFIX)) {
    // Reading never makes a key: a new key could not read the token either,
    // and would stand in the way of the lost one when it is put back.
    Fernet cipher = _load_fernet();
    std::string_view body = token.substr(std::string_view(_FERNET_PREFIX).size());
    if (!is_ascii(body)) throw std::invalid_argument("The credential token is not ASCII text.");
    plain = cipher.decrypt(body);
  } else if (_supports_windows_dpapi()) {
    plain = _crypt_unprotect(token);
  } else {
    throw std::runtime_error("Credential token format is not supported on this platform.");
  }
  std::string out = crypto::to_text(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!platform::value::is_valid_utf8(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    throw std::invalid_argument("The decrypted credential is not UTF-8 text.");
  }
  return out;
}

namespace credentials_testing {
void set_chmod_hook(std::function<bool(const fs::path&)> hook) {
  std::lock_guard lk(hook_mutex());
  chmod_hook() = std::move(hook);
}
}  // namespace credentials_testing

}  // namespace quillmoor::app
