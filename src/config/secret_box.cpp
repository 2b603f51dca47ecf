#include "config/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "config/storage.h"

namespace qrl::config {
namespace {

namespace fs = std::filesystem;
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

fs::path keyPath() {
  return dataDir() / "secret.key";
}

std::optional<Key> readKey(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key{};
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) return std::nullopt;
  return key;
}

// A key file shorter than a key: an interrupted or lost write of a key that can never have sealed
// anything. It is replaced rather than left to make every save fail.
bool shortKeyFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size < static_cast<off_t>(crypto_secretbox_KEYBYTES);
}

// Makes the key on first use. A new key is linked into place, so that of two racing writers one key
// wins and both go on with it; only a short file is replaced.
Expected<Key> loadOrCreateKey() {
  static std::mutex mu;
  const std::lock_guard<std::mutex> lock(mu);
  const fs::path path = keyPath();
  if (auto key = readKey(path)) return *key;

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return errorf("create key folder: %s", {ec.message()});
  ::chmod(path.parent_path().c_str(), 0700);
  Key key{};
  randombytes_buf(key.data(), key.size());
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  Status stored;
  if (shortKeyFile(path)) {
    stored = writeFileAtomic(path, bytes, kPrivateMode);
  } else if (auto created = createFileAtomic(path, bytes, kPrivateMode); !created) {
    stored = created.error();
  }
  sodium_memzero(key.data(), key.size());
  if (!stored) return errorf("create key: %w", {stored.error()});
  if (auto again = readKey(path)) return *again;
  return Error("create key: unreadable key file");
}

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Expected<std::string> protectSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  if (!sodiumReady()) return Error("protect secret: crypto library unavailable");
  auto key = loadOrCreateKey();
  if (!key) return errorf("protect secret: %w", {key.error()});

  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  sodium_memzero(key->data(), key->size());

  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::optional<std::string> unprotectSecret(std::string_view stored) {
  if (stored.empty() || !sodiumReady()) return std::nullopt;
  std::vector<unsigned char> box(stored.size());
  std::size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), stored.data(), stored.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  auto key = readKey(keyPath());
  if (!key) return std::nullopt;
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                            box.data() + crypto_secretbox_NONCEBYTES,
                                            len - crypto_secretbox_NONCEBYTES, box.data(), key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace qrl::config
