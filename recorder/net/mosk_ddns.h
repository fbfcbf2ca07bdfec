// The maker's two dynamic-DNS services over UDP (settings in
// ddns_settings.h).
//
// First service: a 185-byte refresh request
//   0 u32 1   4 u8 0x88   5 value 1 [8]   13 value 2 [8]   21 zero [112]
//   133 user [32] (with its zero)   165 zero [4]   169 password [16] (with its zero)
// answered by up to 512 bytes whose byte 5 is 1 when the account was
// accepted; only an answer from the server's address and port counts. The
// server is a host name, resolved again at each send.
//
// Second service: a request {u8 1, u8 operation (2 register/check, 4 login),
// u8 length of fields 1-4, u8 1 for register/check else 0, u8 0} and the
// fields back to back (each 1-64 bytes; a login has two); a register/check
// is answered {1, 2, u16 1, u16 status (0 accepted)}; a message whose u16 at
// 2 is 0 is not an answer yet. The service is kept as two destinations that
// are used in turn; only answers from them count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::net {

constexpr size_t kMoskRefreshSize = 185;
constexpr size_t kMoskFieldMax = 64;
constexpr uint8_t MOSK_OP_REGISTER = 2;
constexpr uint8_t MOSK_OP_LOGIN = 4;

// 1 accepted, 0 otherwise (a null argument, a user over 31 or a password
// over 15 characters, no answer within 3.1 s, an answer from elsewhere).
// The lengths count the terminating zero.
int mosk_ddns_refresh(const char* user, size_t user_len, const char* password, size_t password_len,
                      const uint8_t value1[8], const uint8_t value2[8]);

// The steps of the first service, on one socket the module keeps: remember
// the server and resolve it (0, or -1 without a socket); send a request to
// the server, resolved again (0 sent or nowhere to send, -1 failed); wait up
// to 3.1 s for the server's answer (1 accepted, 0 not).
int ddns_udp_open(const char* host, uint16_t port);
int ddns_send_msg(const uint8_t* msg, size_t len);
int OnReceive();

// 1 accepted, 0 otherwise: up to 4 tries alternating the two destinations,
// 1 s for an answer each. A null or empty field, or one over 64 bytes,
// gives 0 without sending.
int mosk_ddns2_request(const char* user, size_t user_len, const char* password, size_t password_len,
                       const uint8_t* value3, size_t len3, const uint8_t* value4, size_t len4);

// Sends the login four times, alternating the destinations, without
// waiting for anything. A field that is null, empty or over 64 bytes sends
// nothing.
void mosk_ddns2_login(const char* user, size_t user_len, const char* password, size_t password_len);

// A second-service request; empty when a field is null, empty or over 64 bytes.
struct MoskField {
  const uint8_t* data;
  size_t len;
};
std::vector<uint8_t> mosk_ddns2_build(uint8_t operation, const MoskField* fields, size_t count);

}  // namespace kiv::net
