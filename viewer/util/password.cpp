/*
 * Turns a password into storable text and back: its UTF-16 units become bytes, which are sealed,
 * base64-encoded and prefixed, and reading undoes these steps in reverse. The prefix alone decides
 * whether a stored text is opened or taken as it stands.
 */
#include "util/password.h"

#include <cstring>

#include "mobile/protect.h"

namespace kiv::viewer {

std::u16string ProtectPassword(std::u16string_view password) {
  std::string plain(password.size() * 2, '\0');
  for (size_t i = 0; i < password.size(); ++i) {
    // Low byte first whatever the host's byte order, so U+5BC6 becomes C6 5B; UnprotectPassword
    // joins the pairs the same way.
    plain[2 * i] = char(password[i] & 0xFF);
    plain[2 * i + 1] = char(password[i] >> 8);
  }
  std::string sealed;
  bool ok = mobile::ProtectData(plain, &sealed);
  std::fill(plain.begin(), plain.end(), '\0');
  if (!ok) return {};
  std::string text = mobile::Base64Encode(sealed);
  std::u16string out(kProtectedPrefix);
  for (char c : text) out += char16_t(c);
  return out;
}

bool UnprotectPassword(std::u16string_view stored, std::u16string* password) {
  // Cleared before `stored` is read, so `stored` must not be a view into this same string.
  password->clear();
  if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) {
    password->assign(stored);
    return true;
  }
  std::string text;
  for (char16_t c : stored.substr(kProtectedPrefix.size())) {
    if (c > 0x7F) return false;
    text += char(c);
  }
  std::string sealed, plain;
  if (!mobile::Base64Decode(text, &sealed) || !mobile::UnprotectData(sealed, &plain) || plain.size() % 2 != 0)
    return false;
  password->assign(plain.size() / 2, u'\0');
  for (size_t i = 0; i < password->size(); ++i)
    (*password)[i] = char16_t(uint8_t(plain[2 * i]) | (uint16_t(uint8_t(plain[2 * i + 1])) << 8));
  std::fill(plain.begin(), plain.end(), '\0');
  return true;
}

std::u16string UnprotectPassword(std::u16string_view stored) {
  std::u16string out;
  UnprotectPassword(stored, &out);
  return out;
}

}  // namespace kiv::viewer
