// Reboot, power-off and firmware update: the orderly shutdown that the
// three share, the update commands and the watchdog reboot.
//
// The shutdown asks the record manager to close its files (HD_SYSTEM_POWEROFF)
// and waits for its acknowledgement and the logger's; only then the board is
// rebooted through the watchdog, switched off by the front panel, or given
// its new firmware. Every wait is guarded: a reboot is forced 100 s after the
// request (RebootTimeout); a power-off or an update goes on after 100 s as if
// the acknowledgements had come. An acknowledgement awaited from a module
// that is not running comes back from the router as undeliverable and ends
// that wait at once.
#include <cstring>
#include <fcntl.h>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "core/config_migrate.h"
#include "core/config_store.h"
#include "main/fw_update.h"
#include "main/main_internal.h"
#include "main/main_module.h"
#include "core/sys_utils.h"
#include "core/sysvars.h"
#include "core/systimer.h"
#include "core/tools_client.h"
#include "local/alarm_gpio.h"
#include "local/fchip_audio.h"
#include "protocol/bytes.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/playback_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"

namespace kiv::core {

using namespace kiv::proto;
using namespace kiv::core::mainmod;

namespace {

constexpr unsigned long WDIOC_KEEPALIVE = 0x80045705;
constexpr int kWdtUpdateTimeoutS = 0xFFFF;
constexpr int kFreeRootfsTimeoutMs = 2000;
constexpr uint32_t kNetworkSeq = 0xFFFF;  // a seq above this names a network user

bool from_network(uint32_t seq) { return seq > kNetworkSeq; }

ModuleMsg as_msg(const module_msg_head_t& h) {
  ModuleMsg m;
  m.head = h;
  return m;
}

// A MAIN_CMD_SYS_UPDATE answer: to the network data module when a network
// user asked, and always to the communication manager (the menu program).
void update_answer(uint32_t tag, uint32_t seq, uint32_t param, uint32_t code, const void* body = nullptr,
                   uint32_t len = 0) {
  const uint16_t op = tag == MAIN_CMD_UPDATE_PROGRESS ? uint16_t(OP_START) : uint16_t(OP_REPLY);
  if (from_network(seq)) send(AV_CODEC_TRANS_MODULE, seq, tag, param, op, 0, code, body, len);
  send(COMMUNI_MANAGE_MODULE, 0, tag, param, op, 0, code, body, len);
}

void main_update_progress(int percent, uint32_t seq, uint32_t param) {
  con_printf("userid=%d, i=%d, progress=%d\n", int(seq >> 16), int(seq & 0xFFFF), percent);
  uint8_t b[4];
  put_le32(b, uint32_t(percent));
  update_answer(MAIN_CMD_UPDATE_PROGRESS, seq, param, 0, b, sizeof b);
}

void unmount_flash_and_reboot() {
  sh_umount("/mnt/mtd");
  clk::sleep_ms(1000);
  wdt_reboot();
}

int RebootTimeout(intptr_t) {
  con_printf("RebootTimeout\n");
  S().reboot_timer = -1;
  unmount_flash_and_reboot();
  return 1;
}

// The guard of a power-off, an update or an update's preparation: tells
// the receive thread that the wait is over.
int AckGuardTimeout(intptr_t) {
  S().guard_timer = -1;
  send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_ACK_GUARD, 0, OP_START, 0);
  return 0;
}

void arm_guard(const module_msg_head_t& req) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.guard_req = req;
  }
  if (s.guard_timer >= 0) return;
  if (systimer_start_once(s.guard_timer, AckGuardTimeout, 0, kAckGuardMs) < 0)
    con_printf("power: no timer for the acknowledgements' guard, it waits for them\n");
}

void disarm_guard() {
  State& s = S();
  const int t = s.guard_timer.exchange(-1);
  if (t >= 0) trSysTimerFree(t);
}

// The request whose acknowledgements were awaited: answers go to the module
// that asked, with its seq and param, whoever acknowledged.
ModuleMsg saved_request() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  return as_msg(s.guard_req);
}

// Writes the checked image, then reboots. `msg` is the acknowledgement (or
// the guarded request) that ended the wait.
void main_image_write(const ModuleMsg& msg) {
  State& s = S();
  const uint32_t seq = msg.head.seq, param = msg.head.cmd.param;
  con_printf("sysUpdate  userid=%d, i=%d\n", int(seq >> 16), int(seq & 0xFFFF));
  if (img_full_check() != IMGUP_OK) {
    update_answer(MAIN_CMD_SYS_UPDATE, seq, param, MAIN_ERROR_UPDATE_CHECK);
    // Everything is stopped and nothing was written: start again with the
    // old firmware rather than stay stopped.
    con_printf("system reboot\n");
    clk::sleep_ms(2000);
    unmount_flash_and_reboot();
    return;
  }
  const int wfd = wdt_fd;
  if (wfd > 0) {
    int timeout_s = kWdtUpdateTimeoutS;
    board::dev_ioctl(wfd, WDIOC_KEEPALIVE, &timeout_s, sizeof timeout_s);
  }
  local::fchip_audio_output_enable(0);
  const int r = img_write_flash(main_update_progress, seq, param);
  s.update_result = r == IMGUP_ERR_OPEN_FLASH_DEV    ? uint32_t(MAIN_ERROR_UPDATE_FLASH_OPEN)
                    : r == IMGUP_ERR_WRITE_FLASH_DEV ? uint32_t(MAIN_ERROR_UPDATE_FLASH_WRITE)
                                                     : 0u;
  if (s.update_result == 0) con_printf("==== master image_update_succ\n");
  else con_printf("==== master image update failed (0x%x)\n", s.update_result.load());
  s.update_flags &= ~kUpdateMaster;
  if (s.update_flags & kUpdateSlave) return;  // the slave board's report finishes
  if (s.slave_update_result != 0) {
    update_answer(MAIN_CMD_SYS_UPDATE, seq, param, s.slave_update_result);
    clk::sleep_ms(100);
  } else {
    uint8_t b[4];
    put_le32(b, 100);
    if (from_network(seq)) send(AV_CODEC_TRANS_MODULE, seq, MAIN_CMD_UPDATE_PROGRESS, param, OP_START, 0, s.update_result, b, 4);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_CMD_UPDATE_PROGRESS, param, OP_START, 0, s.update_result, b, 4);
  }
  send(msg.head.srcModule, seq, MAIN_CMD_REBOOT, param, OP_REPLY, msg.head.cmd.channel, s.update_result);
  con_printf("system reboot\n");
  clk::sleep_ms(2000);
  unmount_flash_and_reboot();
}

// The shutdown goes on once no acknowledgement is awaited; it runs once.
void main_power_state_proc(const ModuleMsg& msg) {
  State& s = S();
  if (s.poweroff_ack_wait & kWaitBoth) return;
  const int state = s.sys_power_state;
  if (state == POWER_NONE) return;  // an acknowledgement nobody asked for
  if (s.power_proceeding.exchange(true)) return;
  disarm_guard();
  send(ALARM_MODULE, 0, ALARM_CMD_POWER_OFF, 0, OP_START, 0);
  local::fchip_audio_output_enable(0);
  con_printf(" 10audio AOUT_TYPE_MUTE \n");
  switch (state) {
    case SYS_STATE_REBOOT:
      clk::sleep_ms(1000);
      unmount_flash_and_reboot();
      break;
    case SYS_STATE_POWEROFF:
      sh_umount("/mnt/mtd");
      clk::sleep_ms(3000);
      send(PANEL_MODULE, msg.head.seq, PANEL_POWER_OFF, msg.head.cmd.param, OP_START, msg.head.cmd.channel);
      break;
    case SYS_STATE_UPDATE: {
      con_printf("SYS_STATE_UPDATE\n");
      const uint16_t v = img_trailer().version();
      if (v <= 1600) config_migrate(kLayoutVersion, v);
      main_image_write(saved_request());
      break;
    }
    default:
      break;
  }
}

// ---- reboot and power-off ---------------------------------------------------------------

void power_request(const ModuleMsg& m, int state) {
  State& s = S();
  s.sys_power_state = state;
  s.power_proceeding = false;
  const uint32_t seq = m.head.seq;
  const uint32_t tag = m.head.cmd.cmdTag;
  send(COMMUNI_MANAGE_MODULE, seq, tag, m.head.cmd.param, OP_REPLY, m.head.cmd.channel, 0);
  if (from_network(seq)) send(COMMUNI_MANAGE_MODULE, 0, tag, m.head.cmd.param, OP_REPLY, m.head.cmd.channel, 0);
  send(LOG_MANAGE_MODULE, seq, LOG_CMD_ADD, tag, OP_START, 0);
  s.poweroff_ack_wait |= kWaitBoth;
  send(REC_MANAGE_MODULE, seq, HD_SYSTEM_POWEROFF, 0, OP_START, 0);
  send(PANEL_MODULE, 0, PANEL_ALL_LED_OFF, 0, OP_START, 0);
  if (state == SYS_STATE_REBOOT) {
    if (s.reboot_timer < 0) {
      if (systimer_start_once(s.reboot_timer, RebootTimeout, 0, kAckGuardMs) < 0)
        con_printf("power: no timer for the forced reboot, it waits for the acknowledgements\n");
    }
  } else {
    arm_guard(m.head);
  }
}

void main_reboot_proc(const ModuleMsg& m) {
  con_printf("==== recv system reboot\n");
  power_request(m, SYS_STATE_REBOOT);
}

void main_shutdown_proc(const ModuleMsg& m) { power_request(m, SYS_STATE_POWEROFF); }

void proc_hdPowerOffAck(const ModuleMsg& m) {
  State& s = S();
  s.poweroff_ack_wait &= ~kWaitRecord;
  con_printf("proc_hdPowerOffAck\n");
  if (s.update_state == 1 && s.sys_power_state == POWER_NONE) {
    disarm_guard();
    const ModuleMsg req = saved_request();
    con_printf("proc_getSysUpdateStatus, seq=%x\n", req.head.seq);
    con_printf("xxxxxxxx userid=%d, i=%d\n", int(req.head.seq >> 16), int(req.head.seq & 0xFFFF));
    send(req.head.srcModule, req.head.seq, AVCODEC_CMD_UPDATE_RESPOND, req.head.cmd.param, OP_START, 0, 0);
    return;
  }
  main_power_state_proc(m);
}

void proc_logPowerOffAck(const ModuleMsg& m) {
  S().poweroff_ack_wait &= ~kWaitLogger;
  con_printf("proc_logPowerOffAck\n");
  main_power_state_proc(m);
}

// The router returns a message nobody took to its sender: an awaited
// module that is not running will not acknowledge.
void on_undeliverable(const ModuleMsg& m) {
  if (m.head.cmd.operateType != OP_REPLY || m.head.cmd.cmdReturnCode != MAIN_ERROR_NO_MODULE) return;
  State& s = S();
  const uint32_t tag = m.head.cmd.cmdTag;
  if (tag == HD_SYSTEM_POWEROFF && (s.poweroff_ack_wait & kWaitRecord)) {
    con_printf("record manager not running, not waiting for it\n");
    proc_hdPowerOffAck(m);
  } else if (tag == LOG_CMD_ADD && (s.poweroff_ack_wait & kWaitLogger) &&
             (m.head.cmd.param == MAIN_CMD_REBOOT || m.head.cmd.param == MAIN_CMD_SHUTDOWN ||
              m.head.cmd.param == MAIN_CMD_SYS_UPDATE)) {
    con_printf("logger not running, not waiting for it\n");
    proc_logPowerOffAck(m);
  }
}

void on_ack_guard(const ModuleMsg& m) {
  if (m.head.srcModule != MAIN_MANAGE_MODULE) return;
  State& s = S();
  if ((s.poweroff_ack_wait & kWaitBoth) == 0) return;
  module_msg_head_t req;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    req = s.guard_req;
  }
  con_printf("acknowledgements not received in %d s, going on\n", kAckGuardMs / 1000);
  if (s.update_state == 1 && s.sys_power_state == POWER_NONE) {
    s.poweroff_ack_wait &= ~kWaitRecord;
    send(req.srcModule, req.seq, AVCODEC_CMD_UPDATE_RESPOND, req.cmd.param, OP_START, 0, 0);
    return;
  }
  s.poweroff_ack_wait &= ~kWaitBoth;
  main_power_state_proc(as_msg(req));
}

// ---- firmware update --------------------------------------------------------------------------

// An upload that was prepared for ended before its image was written (the
// client cancelled or its connection went): what the preparation stopped
// runs again. The space freed on flash stays free.
void update_prep_withdraw(const ModuleMsg& m) {
  State& s = S();
  if (s.update_state != 1 || m.head.srcModule != s.update_prep_src || m.head.seq != s.update_prep_seq) return;
  con_printf("update preparation withdrawn, userid=%d, i=%d\n", int(m.head.seq >> 16), int(m.head.seq & 0xFFFF));
  disarm_guard();
  s.poweroff_ack_wait &= ~kWaitRecord;
  s.update_state = 0;
  // The disks and the recordings come back.
  send(REC_MANAGE_MODULE, m.head.seq, HD_SYSTEM_POWEROFF, m.head.cmd.param, OP_STOP, 0);
}

void proc_getSysUpdateStatus(const ModuleMsg& m) {
  State& s = S();
  const uint32_t seq = m.head.seq;
  if (m.head.cmd.operateType == OP_STOP) return update_prep_withdraw(m);
  con_printf("proc_getSysUpdateStatus, seq=%x\n", seq);
  con_printf("xxxxxxxx userid=%d, i=%d\n", int(seq >> 16), int(seq & 0xFFFF));
  if (s.update_state == 1 || s.update_state == 2) {
    send(m.head.srcModule, seq, AVCODEC_CMD_UPDATE_RESPOND, m.head.cmd.param, OP_START, 0, MAIN_ERROR_UPDATE_BUSY);
    return;
  }
  s.update_state = 1;
  s.update_prep_src = m.head.srcModule;
  s.update_prep_seq = seq;
  s.poweroff_ack_wait |= kWaitRecord;
  arm_guard(m.head);
  sys_update_free_rootfs();
  // The record manager takes a power-off from the main module alone: it
  // goes out as module 1, and the acknowledgement is answered from the
  // saved request.
  send(REC_MANAGE_MODULE, seq, HD_SYSTEM_POWEROFF, m.head.cmd.param, OP_START, 0);
  send_as(m.head.srcModule, DEC_MANAGE_MODULE, seq, DEC_PLAYBACK_STOP_ALL, m.head.cmd.param, OP_START, 0);
}

void main_usb_update_proc(const ModuleMsg& m) {
  State& s = S();
  con_printf("==== recv system update\n");
  if (s.update_state == 2) {
    reply(m, MAIN_ERROR_UPDATE_BUSY);
    return;
  }
  // The first check that fails gives the answer, one code per case: no USB
  // disk, no image on it, an image that fails its check (its trailer or its
  // sum), an image for another model.
  uint32_t code = 0;
  switch (img_find_on_usb(1, 2)) {
    case IMG_NO_USB_DISK: code = MAIN_ERROR_UPDATE_NO_DEVICE; break;
    case IMG_NOT_ON_USB: code = MAIN_ERROR_UPDATE_NO_FILE; break;
    default: break;
  }
  if (code == 0 && img_check_trailer(nullptr) != IMGUP_OK) code = MAIN_ERROR_UPDATE_FILE_CHECK;
  const std::string path = img_path();
  if (code == 0 && img_quick_check(path.c_str()) != IMGUP_OK) code = MAIN_ERROR_UPDATE_FILE_CHECK;
  if (code == 0) {
    const img_trailer_t t = img_trailer();
    if (t.model == kImgModel) {
      cfg_sys_header_t h;
      cfg_get_sys_header(&h);
      uint8_t b[4];
      put_le32(b, uint32_t(t.version()) | (uint32_t(h.layoutVersion) << 16));
      reply(m, 0, b, sizeof b);
      return;
    }
    code = MAIN_ERROR_UPDATE_MODEL;
  }
  s.update_state = 0;
  reply(m, code);
}

void proc_sysUpdate(const ModuleMsg& m) {
  State& s = S();
  const uint32_t seq = m.head.seq, param = m.head.cmd.param;
  const uint16_t src = m.head.srcModule;
  con_printf("==== proc_sysUpdate, seq=%x\n", seq);
  con_printf("xxxx userid=%d, i=%d\n", int(seq >> 16), int(seq & 0xFFFF));
  // An update needs an image that passed its checks, and only one runs.
  uint32_t refuse = 0;
  if (s.update_state == 2) refuse = MAIN_ERROR_UPDATE_BUSY;
  else if (!img_ready()) refuse = MAIN_ERROR_UPDATE_NO_IMAGE;
  if (refuse != 0) {
    if (from_network(seq)) send(src, seq, MAIN_CMD_SYS_UPDATE, param, OP_REPLY, m.head.cmd.channel, refuse);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_CMD_SYS_UPDATE, param, OP_REPLY, m.head.cmd.channel, refuse);
    return;
  }
  if (from_network(seq)) send(src, seq, MAIN_CMD_SYS_UPDATE, param, OP_REPLY, m.head.cmd.channel, 0);
  send(COMMUNI_MANAGE_MODULE, 0, MAIN_CMD_SYS_UPDATE, param, OP_REPLY, m.head.cmd.channel, 0);
  s.update_state = 2;
  s.update_flags |= kUpdateMaster;
  s.sys_power_state = SYS_STATE_UPDATE;
  s.power_proceeding = false;
  arm_guard(m.head);
  send_as(src, LOG_MANAGE_MODULE, seq, LOG_CMD_ADD, MAIN_CMD_SYS_UPDATE, OP_START, 0);
  s.poweroff_ack_wait |= kWaitBoth;
  // As module 1 (see proc_getSysUpdateStatus).
  send(REC_MANAGE_MODULE, seq, HD_SYSTEM_POWEROFF, param, OP_START, 0);
  send_as(src, COMMUNI_MANAGE_MODULE, seq, COMMUNI_CMD_NET_ENABLE, param, OP_START, 0);
  send_as(src, SCHEDULER_MANAGE_MODULE, seq, SCHED_CMD_SUSPEND, param, OP_START, 0);
  send(PANEL_MODULE, seq, PANEL_ALL_LED_OFF, param, OP_START, 0);
}

// ---- the slave board's reports (only while an update runs) -----------------------------------

bool updating() { return S().update_state == 2; }

void main_slave_download_ok(const ModuleMsg& m) {
  if (!updating()) return;
  con_printf("==== slave0 image_download_succ\n");
  send(SLAVE_MODULE, m.head.seq, SLAVE_CMD_UPDATE, 0, OP_START, 0);
  S().update_flags |= kUpdateSlave;
  main_image_write(m);
}

void main_slave_download_fail(const ModuleMsg& m) {
  if (!updating()) return;
  con_printf("==== slave0 image_download_fail\n");
  reply(m, MAIN_ERROR_UPDATE_CHECK);
}

void main_slave_update_ok(const ModuleMsg& m) {
  State& s = S();
  if (!updating()) return;
  con_printf("==== slave0 image_update_succ\n");
  s.slave_update_result = 0;
  s.update_flags &= ~kUpdateSlave;
  if (s.update_flags != 0) return;
  const uint32_t seq = m.head.seq, param = m.head.cmd.param;
  if (s.update_result != 0) {
    con_printf("pMsg->seq = %x\n", seq);
    update_answer(MAIN_CMD_SYS_UPDATE, seq, param, s.update_result);
    clk::sleep_ms(100);
  } else {
    uint8_t b[4];
    put_le32(b, 100);
    if (from_network(seq))
      send(AV_CODEC_TRANS_MODULE, seq, MAIN_CMD_UPDATE_PROGRESS, param, OP_START, 0, m.head.cmd.cmdReturnCode, b, 4);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_CMD_UPDATE_PROGRESS, param, OP_START, 0, m.head.cmd.cmdReturnCode, b, 4);
  }
  send(m.head.srcModule, seq, MAIN_CMD_REBOOT, param, OP_REPLY, m.head.cmd.channel, 0);
  con_printf("system reboot\n");
  clk::sleep_ms(2000);
  unmount_flash_and_reboot();
}

void main_slave_update_fail(const ModuleMsg&) {
  if (!updating()) return;
  con_printf("==== slave0 image_update_fail\n");
  S().slave_update_result = MAIN_ERROR_UPDATE_SLAVE;
}

}  // namespace

int wdt_reboot() {
  clk::sleep_ms(2000);
  if (buzzer_fd > 0) local::buzzer_output(buzzer_fd, 0);
  const int fd = board::dev_open("/dev/wdt", O_RDWR);
  if (fd < 0) {
    con_perror("open watch dog");
    return 0;
  }
  wdt_fd = fd;
  int zero = 0;
  if (board::dev_ioctl(fd, WDIOC_KEEPALIVE, &zero, sizeof zero) < 0) con_perror("WDIOC_KEEPALIVE");
  return 0;
}

void sys_update_free_rootfs() {
  for (const char* cmd : {"rm /usr -rR", "rm /bin/fonts -rR", "rm /bin/web -rR"})
    tools_exec(cmd, kFreeRootfsTimeoutMs, nullptr, 0, nullptr);
  clk::sleep_ms(2000);
}

namespace mainmod {

void register_power_handlers(Module& mod) {
  // The requests never take an answer that came back undeliverable for a
  // new request (the reboot's answer to an absent module would reboot
  // again, for ever); the acknowledgements and reports come as requests.
  on_request(mod, MAIN_CMD_REBOOT, main_reboot_proc);
  on_request(mod, MAIN_CMD_SYS_UPDATE, proc_sysUpdate);
  on_request(mod, HD_SYSTEM_POWEROFF_ACK, proc_hdPowerOffAck);
  on_request(mod, MAIN_CMD_SHUTDOWN, main_shutdown_proc);
  on_request(mod, MAIN_CMD_LOG_POWEROFF_ACK, proc_logPowerOffAck);
  on_request(mod, MAIN_CMD_USB_UPDATE, main_usb_update_proc);
  on_request(mod, MAIN_CMD_SLAVE_DOWNLOAD_OK, main_slave_download_ok);
  on_request(mod, MAIN_CMD_SLAVE_DOWNLOAD_FAIL, main_slave_download_fail);
  on_request(mod, MAIN_CMD_SLAVE_UPDATE_OK, main_slave_update_ok);
  on_request(mod, MAIN_CMD_SLAVE_UPDATE_FAIL, main_slave_update_fail);
  on_request(mod, MAIN_CMD_GET_UPDATE_STATUS, proc_getSysUpdateStatus);
  mod.on(MAIN_CMD_SLAVE0_TIMER_UPDATE_SUCC, [](const ModuleMsg&) { con_printf("==== slave0 Slave0TimerUpdateSucc\n"); });
  mod.on(MAIN_CMD_SLAVE0_TIMER_UPDATE_FAIL, [](const ModuleMsg&) { con_printf("==== slave0 Slave0TimerUpdateFail\n"); });
  on_request(mod, MAIN_CMD_ACK_GUARD, on_ack_guard);
  mod.on(HD_SYSTEM_POWEROFF, on_undeliverable);
  mod.on(LOG_CMD_ADD, on_undeliverable);
}

}  // namespace mainmod

}  // namespace kiv::core
