#include "net/net_state.h"

#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::net {

namespace {

std::atomic<ConnCloser> g_closer{nullptr};

int send_word(const std::atomic<int>& fd, uint32_t cmd) {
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

}  // namespace kiv::net
