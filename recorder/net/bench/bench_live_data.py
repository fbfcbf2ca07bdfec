#!/usr/bin/env python3
"""Run by hand (not a test): channel 0's main stream to the network users
over loopback, TCP then UDP, with one client and with eight in one run, then
eight over TCP of which one does not read. For each run: the network data
module's CPU time per client stream (its thread's run time over the run,
divided by the streams), and the delay it adds: the recorder runs with
KIV_NET_DELAY_STATS=1 and prints, when a run's last data connection closes,
the delay from each video frame's arrival in the frame store to the write of
its last byte, both read on the recorder's own monotonic clock (median, 99th
percentile, maximum, over the whole run). The goal: a p99 of at most 5 ms.

A frame's capture stamp is the board's wall-clock time, set from the clock
chip in whole seconds, so it cannot be subtracted from this host's clock:
on the clients' side only the spread of the arrivals is given (each
frame's arrival minus its stamp, less the smallest such difference of the
run), which the clock offset does not touch.

    KIV_BUILD=build/release python3 recorder/net/bench/bench_live_data.py [SECONDS]

Each client is this script's own (Python, no project code). Arrival times
are taken when a whole frame is in hand, so the spread includes the
client's own reading."""

import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "e2e"))

from kivtest import Process, Root, prog, wait_until  # noqa: E402
from netclient import START, STOP, UdpLink, cmd, free_port, login_body, menu_connect, pc_login  # noqa: E402

PREVIEW_CONN, PREVIEW = 0x2001e, 0x30006
CLK_TCK = os.sysconf("SC_CLK_TCK")


def module_thread_cpu_ms(pid):
    """CPU time of the AVCodec_trans_module thread in ms (the scheduler's
    nanosecond count where the kernel keeps it, else user + system ticks)."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if not f.read().startswith("AVCodec_trans"):
                    continue
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    return int(f.read().split()[0]) / 1e6
            except (OSError, ValueError, IndexError):
                pass
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) * 1000.0 / CLK_TCK
        except OSError:
            continue
    raise RuntimeError("no AVCodec_trans_module thread")


def now_ms32():
    return int(time.time() * 1000) & 0xffffffff


class TcpClient:
    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(cmd(PREVIEW_CONN, START, body=struct.pack("<I", token)))
        self.buf = b""
        self.delays = []
        self.answered = False

    def feed(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.buf += chunk
        t = now_ms32()
        while len(self.buf) >= 16:
            n = struct.unpack_from("<I", self.buf)[0]
            if len(self.buf) < 16 + n:
                break
            kind, stamp = self.buf[13] >> 4, struct.unpack_from("<I", self.buf, 8)[0]
            if kind in (1, 2):
                self.delays.append((t - stamp) & 0xffffffff)
            self.answered = True
            self.buf = self.buf[16 + n:]


class UdpClient:
    def __init__(self, port, token):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.connect(("127.0.0.1", port))
        self.sock.send(cmd(PREVIEW_CONN, START, body=struct.pack("<I", token)))
        self.delays = []
        self.answered = False

    def feed(self):
        d = self.sock.recv(65536)
        t = now_ms32()
        self.answered = True
        if len(d) >= 16 and d[13] >> 4 in (1, 2) and d[12] & 0x80:
            self.delays.append((t - struct.unpack_from("<I", d, 8)[0]) & 0xffffffff)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float("nan")


def one_run(rec, port, proto, n, seconds, stalled=0):
    users = []
    for i in range(n):
        if proto == "tcp":
            deadline = time.time() + 30
            while True:
                try:
                    pc, token = pc_login(port)
                    break
                except AssertionError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.2)
        else:
            pc = UdpLink(port)
            # The users of the run before may still be leaving.
            deadline = time.time() + 30
            while True:
                r = pc.ask(0x20003, START, login_body("admin", "480721"))
                if r["ret"] == 0 or time.time() > deadline:
                    break
                time.sleep(0.2)
            if r["ret"] != 0:
                raise RuntimeError("UDP login refused: 0x%x" % r["ret"])
            token = struct.unpack("<I", r["body"])[0]
        c = TcpClient(port, token) if proto == "tcp" else UdpClient(port, token)
        if proto == "tcp" and i < stalled:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        users.append((pc, c))
    sel = selectors.DefaultSelector()
    for i, (_, c) in enumerate(users):
        if i >= stalled:
            sel.register(c.sock, selectors.EVENT_READ, c)
    # Each data connection's answer, then the channel.
    wait_until("data connections", lambda: all(c.answered for _, c in users[stalled:]) or _pump(sel, 0.1), 30, 0)
    for pc, _ in users:
        assert pc.ask(PREVIEW, START, channel=0)["ret"] == 0
    _pump_for(sel, 2)  # settle: the first key frame
    for _, c in users:
        c.delays.clear()
    t0 = module_thread_cpu_ms(rec.p.pid)
    _pump_for(sel, seconds)
    cpu_ms = module_thread_cpu_ms(rec.p.pid) - t0
    delays = [d for _, c in users[stalled:] for d in c.delays]
    frames = [len(c.delays) for _, c in users[stalled:]]
    for pc, c in users:
        c.sock.close()
        try:
            pc.ask(0x20004, START)  # logout: a UDP user otherwise stays until its beat timer
        except (AssertionError, OSError, EOFError):
            pass
        pc.close()
    sel.close()
    # The stamps' clock is not this host's: only the spread above the fastest frame is a figure.
    base = min(delays) if delays else 0
    spread = [d - base for d in delays]
    return dict(proto=proto, clients=n, stalled=stalled, cpu_ms_per_stream_s=cpu_ms / n / seconds,
                p50=pct(spread, 50), p99=pct(spread, 99), frames_min=min(frames), frames_max=max(frames))


def _pump(sel, wait):
    for key, _ in sel.select(wait):
        try:
            key.data.feed()
        except (EOFError, OSError):
            sel.unregister(key.fileobj)
    return False


def _pump_for(sel, seconds):
    end = time.time() + seconds
    while time.time() < end:
        _pump(sel, 0.05)


def module_delay(rec, reports):
    """The recorder's delay figures of the run that just ended (median, p99,
    maximum in ms), once its last data connection has closed."""
    try:
        rec.wait_for("nettrans delay:", timeout=30, count=reports)
    except AssertionError:
        return None
    found = re.findall(r"nettrans delay: frames (\d+) median (\d+) us p99 (\d+) us max (\d+) us", rec.text())
    if len(found) < reports:
        return None
    return tuple(int(x) / 1000.0 for x in found[reports - 1][1:])


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    root = Root()
    procs = []
    try:
        port = free_port()
        subprocess.run([prog("kiv_cfg"), "ports", str(port), str(free_port())], env=root.env(), check=True,
                       capture_output=True)
        for name in ("kiv_tools_server", "kiv_osd_daemon"):
            procs.append(Process(root, [prog(name)]))
        procs[0].wait_for("kiv-pid : tools_server=")
        procs[1].wait_for("kiv-pid : osd_daemon=")
        rec = Process(root, [prog("kiv_8181")], KIV_MENU_PROGRAM="none", KIV_NET_DELAY_STATS="1")
        procs.append(rec)
        rec.wait_for("kiv-pid : PrimaryModule=")
        menu = menu_connect(root)
        rec.wait_for("nettrans registe to fd_enc_req succ", timeout=60)
        time.sleep(6)  # the PC listener opens 5 s after the server's loop starts
        print("proto clients stalled  cpu ms per stream-second  store-to-send delay p50 ms  p99 ms  max ms"
              "  goal p99 <= 5 ms  arrival spread p50 ms  p99 ms  frames/client", flush=True)
        reports = 0
        for proto, n, stalled in (("tcp", 1, 0), ("tcp", 8, 0), ("tcp", 8, 1), ("udp", 1, 0), ("udp", 8, 0)):
            try:
                r = one_run(rec, port, proto, n, seconds, stalled)
            except Exception as e:  # one run failing leaves the others' figures
                print("%-5s %7d %7d  failed: %r" % (proto, n, stalled, e), flush=True)
                continue
            reports += 1
            d = module_delay(rec, reports)
            own = "%26.3f  %6.3f  %6.3f  %16s" % (d + ("met" if d[1] <= 5 else "NOT met",)) if d else \
                "%26s  %6s  %6s  %16s" % ("(no figures)", "", "", "")
            if d is None:
                reports = len(re.findall("nettrans delay:", rec.text()))
            print("%-5s %7d %7d  %24.3f  %s  %20d  %6d  %d-%d" % (r["proto"], r["clients"], r["stalled"],
                                                                  r["cpu_ms_per_stream_s"], own, r["p50"], r["p99"],
                                                                  r["frames_min"], r["frames_max"]), flush=True)
        menu.close()
    finally:
        for p in reversed(procs):
            p.stop()
        root.cleanup()


if __name__ == "__main__":
    main()
