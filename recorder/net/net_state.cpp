/*
 * Keeps the callbacks that other parts install for closing connections, menu replies and module
 * messages, and writes one-word commands to the two client sockets. Each callback is loaded into a
 * local once, so replacing it with null from another thread cannot fall between the test and the
 * call.
 */
#include "net/net_state.h"

#include "net/net_src/net_tcp.h"
#include "base/console.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"

namespace kiv::net {

namespace {

std::atomic<ConnCloser> g_closer{nullptr};
std::atomic<MenuReplySink> g_menu_sink{nullptr};
std::atomic<ModuleSender> g_sender{nullptr};

int send_word(const std::atomic<int>& fd, uint32_t cmd) {
  // The test and the write use one copy of the descriptor; a short write counts as a failure.
  const int f = fd.load();
  if (f < 0) return -1;
  uint8_t b[4];
  proto::put_le32(b, cmd);
  return writen(f, b, sizeof b) == ssize_t(sizeof b) ? 0 : -1;
}

}  // namespace

int pppoe_client_send(uint32_t cmd) { return send_word(pppoe_client_fd, cmd); }
int ddns_client_send(uint32_t cmd) { return send_word(ddns_client_fd, cmd); }

void net_set_conn_closer(ConnCloser closer) { g_closer = closer; }

void net_close_all_conns() {
  if (ConnCloser c = g_closer.load()) c();
}

void net_set_menu_reply_sink(MenuReplySink sink) { g_menu_sink = sink; }

void net_menu_reply(const uint8_t* msg, size_t len) {
  if (MenuReplySink s = g_menu_sink.load()) {
    s(msg, len);
    return;
  }
  if (len < proto::kNetCmdHeadSize) return;
  const proto::net_cmd_head_t h = proto::net_cmd_head_decode(msg);
  // The body sits right behind the 20-byte head, so it is read only when at least 24 bytes came.
  const uint32_t body = (h.cbSize == 4 && len >= proto::kNetCmdHeadSize + 4) ? proto::get_le32(msg + 20) : 0;
  con_printf("menu reply: cmdTag=%x, cmdReturnCode=%x, cbSize=%u, body=%x\n", unsigned(h.cmdTag),
             unsigned(h.cmdReturnCode), unsigned(h.cbSize), unsigned(body));
}

void net_set_module_sender(ModuleSender sender) { g_sender = sender; }

int net_send_module(uint16_t dst, uint32_t cmdTag, uint16_t operateType) {
  ModuleSender s = g_sender.load();
  return s ? s(dst, cmdTag, operateType) : -1;
}

}  // namespace kiv::net
