/*
 * Seals byte strings under a key file of the root, opens them again, and converts bytes to and
 * from Base64 text. ProtectData and UnprotectData both take the key from GetKey, but only sealing
 * may create it. A mutex orders key access among threads, and a hard link settles the race between
 * processes. The key is copied to the caller's stack for one call and wiped once the cipher is
 * done.
 */
#include "mobile/protect.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "mobile/file.h"

namespace kiv::mobile {

namespace {

constexpr size_t kKeyBytes = 32;
std::mutex g_key_lock;

// read() may return fewer bytes than asked, so this goes on until n are there; an end of file
// before that is a failure.
bool ReadAll(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The phone's key, made on first use. A key file that is no key (of
// another size, or no file at all: a FIFO, a link to a device, a folder)
// is never used to open anything; a new protection sets it aside whole
// (never over an earlier copy) and makes a new key, so that a password
// entered again can be stored. What the old file protected stays
// unreadable either way.
bool GetKey(unsigned char key[kKeyBytes], bool create) {
  std::lock_guard<std::mutex> lk(g_key_lock);
  std::string dir = root_path("/phone");
  std::string path = dir + "/protect.key";
  bool no_key = false;  // something that is no key stands at the key's name
  int fd = OpenRegularFile(path, O_RDONLY);
  if (fd >= 0) {
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && st.st_size == off_t(kKeyBytes);
    const bool ok = sized && ReadAll(fd, key, kKeyBytes);
    ::close(fd);
    // A file of the right size whose read fails is left alone and reported as a failure, since it
    // may be the real key. Only a file of another size goes on to be replaced, and only when
    // sealing.
    if (ok || sized || !create) return ok;
    no_key = true;
  } else {
    const int err = errno;
    // Other errors, such as a missing permission, give up even when sealing: a good key may stand
    // there, and replacing it would make what it sealed unreadable.
    if (!create || (err != ENOENT && err != EINVAL && err != EISDIR)) return false;
    no_key = err != ENOENT;
  }
  if (no_key) {
    std::string kept;
    if (SetAside(path, &kept) != 0) return false;
    con_printf("phone: %s is no key; set aside as %s, a new key is made\n", path.c_str(), kept.c_str());
  }
  if (make_dirs(dir, 0700) != 0) return false;
  if (RAND_bytes(key, int(kKeyBytes)) != 1) return false;
  std::string tmp = path + ".tmp";
  fd = OpenRegularFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fchmod sets the mode whatever the umask is, and also on a temporary file left from before.
  // fsync comes before link() so that the key's name is not given to bytes that have yet to reach
  // the disk.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key, kKeyBytes) == ssize_t(kKeyBytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // link() fails when another process made the key meanwhile: use theirs.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) return false;
    ok = ReadAll(fd, key, kKeyBytes);
    ::close(fd);
    return ok;
  }
  ::unlink(tmp.c_str());
  return ok;
}

// Frees the context on every way out. EVP_CIPHER_CTX_free accepts null, so only the users of c
// test for a failed allocation.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool ProtectData(std::string_view plain, std::string* sealed) {
  sealed->clear();
  unsigned char key[kKeyBytes];
  if (!GetKey(key, true)) return false;
  // GCM keeps the length of the text: 5 plain bytes give 12 + 5 + 16 = 33, with the cipher text at
  // offset 12 and the tag at 17.
  std::string out(kProtectNonceBytes + plain.size() + kProtectTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx;
  int len = 0, fin = 0;
  // The steps depend on their order: the cipher is chosen first, then the nonce length is set, and
  // only then are key and nonce passed in. The tag can be fetched only after the final step.
  bool ok = ctx.c != nullptr && RAND_bytes(o, int(kProtectNonceBytes)) == 1 &&
            EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kProtectNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, key, o) == 1 &&
            EVP_EncryptUpdate(ctx.c, o + kProtectNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, o + kProtectNonceBytes + len, &fin) == 1 &&
            size_t(len + fin) == plain.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, int(kProtectTagBytes),
                                o + kProtectNonceBytes + plain.size()) == 1;
  // Wiped before ok is tested, so that success and failure both pass here.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  *sealed = std::move(out);
  return true;
}

bool UnprotectData(std::string_view sealed, std::string* plain) {
  plain->clear();
  // The shortest sealed block is 28 bytes, nonce and tag alone, and opens to an empty string. The
  // check also keeps n below from wrapping around.
  if (sealed.size() < kProtectNonceBytes + kProtectTagBytes) return false;
  unsigned char key[kKeyBytes];
  if (!GetKey(key, false)) return false;  // no key yet: nothing was sealed with it
  size_t n = sealed.size() - kProtectNonceBytes - kProtectTagBytes;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(n, '\0');
  unsigned char tag[kProtectTagBytes];
  std::copy(s + kProtectNonceBytes + n, s + sealed.size(), tag);
  CipherCtx ctx;
  int len = 0, fin = 0;
  // EVP_DecryptUpdate writes plain text before anything is verified; the tag is compared in
  // EVP_DecryptFinal_ex. So `out` reaches the caller only after that step and is wiped when it
  // fails.
  bool ok = ctx.c != nullptr && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kProtectNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, key, s) == 1 &&
            EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len, s + kProtectNonceBytes,
                              int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, int(kProtectTagBytes), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  *plain = std::move(out);
  return true;
}

std::string Base64Encode(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5, 46
    // and gives "TWFu". The uint8_t casts keep bytes above 0x7F from being sign-extended.
    unsigned v = (unsigned(uint8_t(bytes[i])) << 16) | (unsigned(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters: "M" gives 19 and 16, so "TQ==".
  if (rest == 1) {
    unsigned v = unsigned(uint8_t(bytes[i])) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left fill three characters: "Ma" gives "TWE=".
    unsigned v = (unsigned(uint8_t(bytes[i])) << 16) | (unsigned(uint8_t(bytes[i + 1])) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Empty text decodes to no bytes. After a false return, `bytes` may hold the groups decoded before
// the bad one, so callers must go by the result.
bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group. Elsewhere '=' is refused by
      // val, and a character after padding, as in "TQ=A", by the pad test.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad != 0) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    // "TQ==" gives 0x4D0000 with pad 2, so only the top byte, "M", is kept.
    unsigned w = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    *bytes += char(w >> 16);
    if (pad < 2) *bytes += char((w >> 8) & 0xFF);
    if (pad < 1) *bytes += char(w & 0xFF);
  }
  return true;
}

}  // namespace kiv::mobile
