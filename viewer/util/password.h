// Stored passwords. A password is kept (in the registry value "password"
// and in "record.xml") only as "PV1:" followed by the base64 text of its
// UTF-16 units sealed by the phone's data-protection service (AES-256-GCM
// under this phone's key): a password of 15 characters takes at most 99
// characters. Nothing is ever stored in clear.
#pragma once

#include <string>
#include <string_view>

namespace kiv::viewer {

constexpr std::u16string_view kProtectedPrefix = u"PV1:";

// The stored form of `password`; empty when it could not be protected (the
// caller then stores nothing).
std::u16string ProtectPassword(std::u16string_view password);

// The password of a stored text. A "PV1:" text that does not open (another
// phone's key, a new key, changed bytes) gives an empty password; a text
// without the prefix was written by an older installation and is the plain
// password itself.
std::u16string UnprotectPassword(std::u16string_view stored);
// The same, telling an unreadable stored password apart: false (and
// `password` empty) when `stored` is a "PV1:" text that does not open, or
// its key cannot be read (a key file that is no file, or not a key).
bool UnprotectPassword(std::u16string_view stored, std::u16string* password);

}  // namespace kiv::viewer
