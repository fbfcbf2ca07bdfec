/*
 * Serves registry calls from a single text file that is read and parsed anew by the calls that
 * need the stored keys. A change loads the whole store into a map, edits that copy and saves it,
 * all under g_lock, so threads of this process cannot lose each other's changes. Handles carry a
 * path and access bits rather than a pointer into the store, so they outlast a reload and may name
 * a key that has since been deleted. When a save fails the edited copy is dropped and the call
 * reports a write fault.
 */
#include "mobile/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/root.h"
#include "mobile/codepage.h"
#include "mobile/file.h"

namespace kiv::mobile {

// What an HKEY points to. Create and open allocate one for the caller, who gives it back through
// RegCloseKey; `access` is checked when values are read or changed.
struct RegKey {
  std::u16string path;  // "" for HKEY_LOCAL_MACHINE itself
  DWORD access = 0;
  bool root = false;
};

namespace {

// A static object, so `root` marks it as one that RegCloseKey must not delete.
RegKey g_hklm{u"", KEY_ALL_ACCESS, true};

struct Value {
  std::u16string name;  // as written first
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Keys form a flat map, not a tree: a child is tied to its parent only by its path, "a\b" to "a".
struct Key {
  std::u16string name;  // full path as written first
  std::map<std::u16string, Value> values;  // by folded name
};

using Store = std::map<std::u16string, Key>;  // by folded path

// Held by the public calls from before Load until after Save. Load and Save do not take it
// themselves, and since std::mutex is not recursive they must not start to.
std::mutex g_lock;

// Folds A to Z only, so names that differ in the case of other letters stay distinct. The result
// serves for lookup; the spelling as written is kept in `name`.
std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// "a\\b\\" -> "a\b"; empty components dropped.
std::u16string CleanPath(std::u16string_view p) {
  std::u16string out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string_view::npos) j = p.size();
    if (j > i) {
      if (!out.empty()) out += u'\\';
      out.append(p.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

std::string StorePath() { return root_path("/phone/registry"); }

// High half of the byte first: 0x4F gives "4f".
std::string Hex(const BYTE* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Takes lower-case digits only, the form Hex writes. An empty string is valid and gives no bytes,
// which is how an empty value comes back.
bool Unhex(std::string_view h, std::vector<BYTE>* out) {
  if (h.size() % 2 != 0) return false;
  out->clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(BYTE(a * 16 + b));
  }
  return true;
}

// Names are stored as hex so that a space or a newline in one cannot break the line format. "a"
// becomes "6100", low byte first.
std::string HexText(std::u16string_view s) {
  return Hex(reinterpret_cast<const BYTE*>(s.data()), s.size() * 2);
}

// An odd number of bytes cannot be UTF-16 units and is refused.
bool UnhexText(std::string_view h, std::u16string* out) {
  std::vector<BYTE> b;
  if (!Unhex(h, &b) || b.size() % 2 != 0) return false;
  out->assign(b.size() / 2, u'\0');
  std::memcpy(out->data(), b.data(), b.size());
  return true;
}

// File format, one record per line:
//   kiv-registry 1
//   key <path as hex of UTF-16LE>
//   value <name hex> <type> <data hex>
// A value line belongs to the key line above it.
bool Parse(const std::string& text, Store* store) {
  size_t pos = 0;
  bool header = false;
  // Points into the map. Later insertions leave it valid, because std::map does not move its
  // elements.
  Key* cur = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;  // the file always ends in a newline
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!header) {
      if (line != "kiv-registry 1") return false;
      header = true;
      continue;
    }
    if (line.substr(0, 4) == "key ") {
      std::u16string path;
      if (!UnhexText(line.substr(4), &path)) return false;
      path = CleanPath(path);
      // A key line that repeats an earlier path, in whatever case, continues that key rather than
      // replacing it.
      Key& k = (*store)[Fold(path)];
      k.name = path;
      cur = &k;
    } else if (line.substr(0, 6) == "value ") {
      if (cur == nullptr) return false;
      std::string_view rest = line.substr(6);
      // The fields are split at the first two blanks: "6100 4 01000000" has them at 4 and 6. Empty
      // data still has its second blank, and an empty name puts the first one at 0.
      size_t s1 = rest.find(' ');
      if (s1 == std::string_view::npos) return false;
      size_t s2 = rest.find(' ', s1 + 1);
      if (s2 == std::string_view::npos) return false;
      Value v;
      if (!UnhexText(rest.substr(0, s1), &v.name)) return false;
      std::string type(rest.substr(s1 + 1, s2 - s1 - 1));
      char* end = nullptr;
      unsigned long t = std::strtoul(type.c_str(), &end, 10);
      // The whole field has to be a number; "4x" leaves `end` on the x and the store counts as
      // broken.
      if (type.empty() || *end != '\0') return false;
      v.type = DWORD(t);
      if (!Unhex(rest.substr(s2 + 1), &v.data)) return false;
      // If a name occurs twice under a key, the later line wins.
      cur->values[Fold(v.name)] = std::move(v);
    } else {
      return false;
    }
  }
  return header || text.empty();
}

// Reads the store; a missing file is an empty store, a broken one is set
// aside and read as empty.
Store Load() {
  Store store;
  std::string path = StorePath();
  std::string text;
  bool read_ok = ReadWholeRegularFile(path, kRegistryMaxBytes, &text) == 0;
  // A store that is not there, or that this program may not open, reads
  // empty; one that is no file (a FIFO, a folder) or larger than a store
  // can be is set aside with the broken ones, unread, so that the next
  // change can write the store again.
  if (!read_ok && errno != EINVAL && errno != EISDIR && errno != EIO && errno != EFBIG) return store;
  if (!read_ok || !Parse(text, &store)) {
    std::string kept;
    if (SetAside(path, &kept) == 0)
      con_printf("registry store %s is unreadable; set aside as %s\n", path.c_str(), kept.c_str());
    else
      con_printf("registry store %s is unreadable and could not be set aside: %s\n", path.c_str(),
                 std::strerror(errno));
    // A fresh store, because Parse may have filled part of the other one before it failed.
    return Store();
  }
  return store;
}

bool Save(const Store& store) {
  std::string text = "kiv-registry 1\n";
  // Each key line is followed directly by its values, as Parse expects.
  for (const auto& [folded, key] : store) {
    text += "key " + HexText(key.name) + "\n";
    for (const auto& [vf, v] : key.values)
      text += "value " + HexText(v.name) + " " + std::to_string(v.type) + " " + Hex(v.data.data(), v.data.size()) +
              "\n";
  }
  // Never a store larger than a read takes.
  if (text.size() > kRegistryMaxBytes) return false;
  std::string dir = root_path("/phone");
  if (make_dirs(dir, 0700) != 0) return false;
  std::string path = StorePath();
  std::string tmp = path + ".tmp";
  // The text goes to a temporary file beside the store, so the old store stays whole until the
  // rename. O_NOFOLLOW refuses a symbolic link standing at the temporary name.
  int fd = OpenRegularFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  bool ok = true;
  // write() may take only part of the text, so this goes on from `done`; an interrupted call is
  // tried again.
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += size_t(w);
  }
  // The data has to be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new store is already in place here, so a folder that cannot be opened does not turn the
  // save into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Joins a handle's path and a sub key: "a\b" with "\c\" gives "a\b\c". An empty result stands for
// HKEY_LOCAL_MACHINE itself.
std::u16string FullPath(HKEY root, std::u16string_view sub) {
  std::u16string base = root->root ? u"" : root->path;
  std::u16string s = CleanPath(sub);
  if (base.empty()) return s;
  if (s.empty()) return base;
  return base + u"\\" + s;
}

// Tells only null from the rest, so a handle must not be used after RegCloseKey has deleted it.
bool ValidKey(HKEY k) { return k != nullptr; }

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &g_hklm;

LONG RegCreateKeyEx(HKEY root, std::u16string_view sub_key, DWORD access, HKEY* result, DWORD* disposition) {
  if (!ValidKey(root) || result == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  std::u16string path = FullPath(root, sub_key);
  std::lock_guard<std::mutex> lk(g_lock);
  Store store = Load();
  bool created = false;
  // Every parent of the key exists as a key of its own.
  std::u16string prefix;
  size_t i = 0;
  // Walks the prefixes: for "a\b" it adds "a", then "a\b", and ends with i at 4, past the length
  // of 3. An empty path adds nothing.
  while (!path.empty() && i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    prefix = path.substr(0, j);
    auto [it, inserted] = store.try_emplace(Fold(prefix));
    if (inserted) {
      it->second.name = prefix;
      created = true;
    }
    i = j + 1;
  }
  // Opening a key that is already there leaves the file untouched. The handle is made only after a
  // successful save.
  if (created && !Save(store)) return LONG(ERROR_WRITE_FAULT);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new RegKey{path, access, false};
  return LONG(ERROR_SUCCESS);
}

LONG RegOpenKeyEx(HKEY root, std::u16string_view sub_key, DWORD access, HKEY* result) {
  if (!ValidKey(root) || result == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  std::u16string path = FullPath(root, sub_key);
  std::lock_guard<std::mutex> lk(g_lock);
  // HKEY_LOCAL_MACHINE has no record in the store, so an empty path opens without a lookup.
  if (!path.empty()) {
    Store store = Load();
    if (store.find(Fold(path)) == store.end()) return LONG(ERROR_FILE_NOT_FOUND);
  }
  *result = new RegKey{path, access, false};
  return LONG(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr || key->root) return LONG(ERROR_INVALID_HANDLE);
  delete key;
  return LONG(ERROR_SUCCESS);
}

LONG RegQueryValueEx(HKEY key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) {
  if (!ValidKey(key)) return LONG(ERROR_INVALID_HANDLE);
  if ((key->access & KEY_QUERY_VALUE) == 0) return LONG(ERROR_ACCESS_DENIED);
  if (data != nullptr && size == nullptr) return LONG(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(g_lock);
  Store store = Load();
  auto k = store.find(Fold(key->path));
  if (k == store.end()) return LONG(ERROR_FILE_NOT_FOUND);
  auto v = k->second.values.find(Fold(name));
  if (v == k->second.values.end()) return LONG(ERROR_FILE_NOT_FOUND);
  if (type != nullptr) *type = v->second.type;
  DWORD need = DWORD(v->second.data.size());
  // On entry *size is the room in `data`, on return the size of the value. A caller can ask with
  // null data first, get 6 for "ab" with its NUL, and call again with that much room.
  if (data != nullptr && *size < need) {
    *size = need;
    return LONG(ERROR_MORE_DATA);
  }
  if (data != nullptr) std::memcpy(data, v->second.data.data(), need);
  if (size != nullptr) *size = need;
  return LONG(ERROR_SUCCESS);
}

LONG RegSetValueEx(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  if (!ValidKey(key) || key->root) return LONG(ERROR_INVALID_HANDLE);
  if ((key->access & KEY_SET_VALUE) == 0) return LONG(ERROR_ACCESS_DENIED);
  if (data == nullptr && size != 0) return LONG(ERROR_INVALID_PARAMETER);
  // A REG_DWORD is exactly four bytes and a REG_SZ whole 2-byte units. Whether the text ends in a
  // NUL is not checked, so that is up to the caller.
  if (type == REG_DWORD && size != 4) return LONG(ERROR_INVALID_PARAMETER);
  if (type == REG_SZ && size % 2 != 0) return LONG(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(g_lock);
  Store store = Load();
  auto k = store.find(Fold(key->path));
  if (k == store.end()) return LONG(ERROR_FILE_NOT_FOUND);  // deleted since it was opened
  Value& v = k->second.values[Fold(name)];
  // A new value takes the name as given; writing it again in another case keeps the first
  // spelling.
  if (v.name.empty()) v.name = std::u16string(name);
  v.type = type;
  v.data.assign(data, data + size);
  return Save(store) ? LONG(ERROR_SUCCESS) : LONG(ERROR_WRITE_FAULT);
}

LONG RegDeleteValue(HKEY key, std::u16string_view name) {
  if (!ValidKey(key) || key->root) return LONG(ERROR_INVALID_HANDLE);
  if ((key->access & KEY_SET_VALUE) == 0) return LONG(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lk(g_lock);
  Store store = Load();
  auto k = store.find(Fold(key->path));
  // A missing key and a missing value give the same error, and neither rewrites the file.
  if (k == store.end() || k->second.values.erase(Fold(name)) == 0) return LONG(ERROR_FILE_NOT_FOUND);
  return Save(store) ? LONG(ERROR_SUCCESS) : LONG(ERROR_WRITE_FAULT);
}

LONG RegDeleteKey(HKEY root, std::u16string_view sub_key) {
  if (!ValidKey(root)) return LONG(ERROR_INVALID_HANDLE);
  std::u16string path = Fold(FullPath(root, sub_key));
  // An empty path would mean the whole registry, which cannot be deleted.
  if (path.empty()) return LONG(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lk(g_lock);
  Store store = Load();
  bool any = false;
  for (auto it = store.begin(); it != store.end();) {
    // The backslash in the prefix keeps "ab" when "a" is deleted, while "a\b" goes. The whole map
    // is scanned because a key's children need not follow it directly: "a b" sorts between "a" and
    // "a\b".
    if (it->first == path || it->first.rfind(path + u"\\", 0) == 0) {
      it = store.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (!any) return LONG(ERROR_FILE_NOT_FOUND);
  return Save(store) ? LONG(ERROR_SUCCESS) : LONG(ERROR_WRITE_FAULT);
}

}  // namespace kiv::mobile
