// The network data module's part in the mobile protocol beyond the frames:
// answers that the network server made for a mobile connection are written
// here, by the socket's one writer, between two frames (a frame partly
// written is finished first), so that no answer ever lands inside a frame.
#include "base/console.h"
#include "net/avcodec_internal.h"
#include "protocol/mobile_tlv.h"

namespace kiv::net::avc {

using core::ModuleMsg;

void proc_mobile_answer(const ModuleMsg& m) {
  const int un = int(m.head.seq >> 16), slot = m.head.cmd.channel;
  if (un < 0 || un >= kUsers || slot >= kSlots || m.size == 0) return;
  avcodec_user_t& u = S().users[un];
  data_conn_slot_t& d = u.slots[slot];
  if (d.socket < 0 || d.kind != DATA_CONN_MOBILE) return;
  // A client that sends requests and reads nothing loses the answers
  // beyond what its slot may hold.
  if (d.out.size() + m.size > kSlotOutMax) {
    d.voice.printf("mobile user[%d]: answer dropped, %d bytes unread\n", un, int(d.out.size()));
    return;
  }
  // The frame sender writes it before its next frame (never inside one).
  d.out.append(reinterpret_cast<const char*>(m.body), m.size);
}

}  // namespace kiv::net::avc
