// The phone's data-protection service: data sealed with a key that belongs
// to this phone (this root) and is kept in "<root>/phone/protect.key"
// (32 random bytes, mode 0600, made on first use). Sealing is AES-256-GCM
// with a fresh 12-byte nonce: the sealed form is nonce, cipher text, 16-byte
// tag. A sealed block opens only with the same key and unchanged bytes. A
// key file that is no key (of another size, no file at all) opens nothing;
// the next seal sets it aside ("protect.key.bad", ...) and makes a new key.
#pragma once

#include <string>
#include <string_view>

namespace kiv::mobile {

constexpr size_t kProtectNonceBytes = 12;
constexpr size_t kProtectTagBytes = 16;

// Seals `plain`; false (and `sealed` empty) when no key could be had or the
// cipher failed.
bool ProtectData(std::string_view plain, std::string* sealed);
// Opens a sealed block; false when it is not one of this phone's or was
// changed.
bool UnprotectData(std::string_view sealed, std::string* plain);

// Base64 (standard alphabet, with padding) for text forms of sealed data.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace kiv::mobile
