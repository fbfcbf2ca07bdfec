// The phone's registry: keys below HKEY_LOCAL_MACHINE holding typed values
// (REG_SZ as UTF-16 units with their NUL, REG_DWORD, REG_BINARY), kept in one
// file of the root ("<root>/phone/registry", mode 0600).
//
// Every change replaces the file whole (temporary file, fsync, rename), so
// a crash leaves the old or the new store, never half of one. A store that
// cannot be read, or that is no file (a FIFO, a folder), is set aside as
// the first free of "registry.bad", "registry.bad.1" ... (one console line;
// an earlier one is never replaced) and the registry starts empty. A store
// is at most kRegistryMaxBytes: a change that would make it larger fails
// (ERROR_WRITE_FAULT), and a larger file is set aside by its size, unread.
// Key and value names compare without regard to ASCII case, as on the phone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mobile/types.h"

namespace kiv::mobile {

// The largest store file (the viewer's few settings take well under 4 KiB).
constexpr size_t kRegistryMaxBytes = size_t(1) << 20;

struct RegKey;
using HKEY = RegKey*;
// The one root key the viewer uses.
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// All return ERROR_SUCCESS (0) or an error code.
// Opens `sub_key` below `root`, creating it (and its parents) when missing.
LONG RegCreateKeyEx(HKEY root, std::u16string_view sub_key, DWORD access, HKEY* result,
                    DWORD* disposition = nullptr);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it is missing.
LONG RegOpenKeyEx(HKEY root, std::u16string_view sub_key, DWORD access, HKEY* result);
LONG RegCloseKey(HKEY key);
// Reads a value. `data` null: only type and size. A buffer smaller than the
// value gives ERROR_MORE_DATA with *size the size needed; nothing is copied.
LONG RegQueryValueEx(HKEY key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* size);
// Writes a value (needs a key opened with KEY_SET_VALUE).
LONG RegSetValueEx(HKEY key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, std::u16string_view name);
// Deletes a key and what is below it (tests and tools).
LONG RegDeleteKey(HKEY root, std::u16string_view sub_key);

}  // namespace kiv::mobile
