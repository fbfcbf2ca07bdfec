// The menu program's link to the recorder: the connected Unix-domain
// stream socket `link_fd` to the recorder's "/tmp/local_server", where the
// menu program is connection 0 and user 0 of the network server.
//
// Requests follow one convention (docs/menu_link.md): a 20-byte
// `net_cmd_head_t` whose operateType is written as two bytes, the operation
// and 0, and whose channel is written as channel & 0xFF, channel >> 8;
// param 0 unless a window's protocol says otherwise; cmdReturnCode 0;
// cbSize the body's length. A request without a body is one `sendn` of the
// 20 bytes; one with a body is one gather write of {header, 20},
// {body, cbSize}.
//
// Everything runs on the menu program's one thread; requests never
// interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "protocol/module_msg.h"

namespace kiv::menu {

constexpr const char* kLinkServerPath = "/tmp/local_server";
constexpr const char* kLinkClientPrefix = "/tmp/osd_client";
constexpr int kLinkRetryMs = 10;

// The link; -1 before MwUserInit and after link_close.
int link_fd();
// Connects the link: cli_conn("/tmp/local_server", "/tmp/osd_client") every
// 10 ms, silently, until the recorder accepts. 0.
int MwUserInit();
// Closes the link.
void link_close();
// Takes `fd` as the link (tests; a socketpair plays the recorder).
void link_adopt(int fd);

// Writes exactly n bytes. An interrupted write prints "sendn resend" and
// goes on with the rest; any other failure, and a write of 0 bytes, prints
// "sendn error" and returns -1. n on success.
ssize_t sendn(int fd, const void* data, size_t n);

// The shared request header of the core's senders.
extern proto::net_cmd_head_t req_head;

// A request header by the convention.
proto::net_cmd_head_t req_make(uint32_t cmdTag, uint16_t op, uint16_t channel, uint32_t cbSize, uint32_t param = 0);
// The header's 20 bytes as the convention writes them.
void req_encode(const proto::net_cmd_head_t& h, uint8_t out[proto::kNetCmdHeadSize]);
// One gather write of {header, 20}, {body, n} (a short write goes on with
// the rest; an interrupted one is retried). 20 + n, or -1 with "sendn error".
ssize_t req_writev(int fd, const proto::net_cmd_head_t& h, const void* body, size_t n);
// Fills `req_head` and writes the request on the link: one sendn without a
// body, one gather write with one. 0, or -1 when it could not be written.
int req_send(uint32_t cmdTag, uint16_t op, uint16_t channel = 0, const void* body = nullptr, size_t n = 0,
             uint32_t param = 0);

}  // namespace kiv::menu
