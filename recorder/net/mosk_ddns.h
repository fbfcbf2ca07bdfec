// The maker's two dynamic-DNS services over UDP.
//
// First service: a 185-byte refresh request
//   0 u32 1   4 u8 0x88   5 value 1 [8]   13 value 2 [8]   21 zero [112]
//   133 user [32] (with its zero)   165 zero [4]   169 password [16] (with its zero)
// answered by up to 512 bytes whose byte 5 is 1 when the account was
// accepted; only an answer from the server's address and port counts.
//
// Second service: a request {u8 1, u8 operation (2 register/check, 4 login),
// u8 length of fields 1-4, u8 1 for register/check else 0, u8 0} and the
// fields back to back; a register/check is answered {1, 2, u16 1, u16
// status (0 accepted)}; a message whose u16 at 2 is 0 is not an answer yet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::net {

constexpr size_t kMoskRefreshSize = 185;
constexpr size_t kMoskFieldMax = 64;

// 1 accepted, 0 otherwise (a null argument, a user over 31 or a password
// over 15 characters, no answer within 3.1 s, an answer from elsewhere).
// The lengths count the terminating zero.
int mosk_ddns_refresh(const char* user, size_t user_len, const char* password, size_t password_len,
                      const uint8_t value1[8], const uint8_t value2[8]);

// 1 accepted, 0 otherwise: up to 4 tries alternating the two destinations,
// 1 s for an answer each. A null or empty field, or one over 64 bytes,
// gives 0 without sending.
int mosk_ddns2_request(const char* user, size_t user_len, const char* password, size_t password_len,
                       const uint8_t* value3, size_t len3, const uint8_t* value4, size_t len4);

}  // namespace kiv::net
