"""Helpers for end-to-end tests: a sandbox root, the real programs started in
it, a module client that speaks the router's protocol on its own (it does
not use the project's code), and one script client for the two programs
with a window tree: the menu program (its test socket) and the handheld
viewer (its script front end)."""

import errno
import fcntl
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test"))

# Local times are the same for the tests and every program they start.
os.environ["TZ"] = "UTC"
time.tzset()


def prog(name):
    """A program of the build by its name ("menu": the menu program)."""
    if name == "menu":
        name = "kivosd_8181"
    for sub in ("recorder", "platform/board", "platform/tools_server", "platform/osd_daemon", "platform/base", "tools",
                "menu", "tests", "."):
        p = os.path.join(BUILD, sub, name)
        if os.path.exists(p):
            return p
    raise FileNotFoundError(name)


def bindable(kind, port):
    """True when a socket of this kind can be bound to the port on every address."""
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def outgoing_ports_start():
    """The lowest port the system gives to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# A port picked as free stays unbound until the program told to use it gets
# that far (seconds for a recorder on a busy machine), and meanwhile a test
# of another build or checkout running beside this one could pick it too.
# Each port is one byte of this file, under a record lock that the system
# lets go when the test process ends, however it ends.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "kiv-e2e-ports.lock")
_port_locks = None
_held_ports = set()


def hold_ports(ports):
    """Holds the ports for this test process until it ends, against every
    other test process on the machine, and says whether it could (all or
    none). A port this process holds already is refused as well, so two
    ports picked before either is bound (a recorder's PC and phone ports)
    differ."""
    global _port_locks
    ports = list(ports)
    if len(set(ports)) != len(ports) or _held_ports.intersection(ports):
        return False
    if _port_locks is None:
        _port_locks = os.open(_PORT_LOCKS, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            os.fchmod(_port_locks, 0o666)  # a test run by another user locks it too
        except OSError:
            pass
    taken = []
    try:
        for p in ports:
            fcntl.lockf(_port_locks, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, p)
            taken.append(p)
    except OSError:
        for p in taken:
            fcntl.lockf(_port_locks, fcntl.LOCK_UN, 1, p)
        return False
    _held_ports.update(ports)
    return True


def rtp_ports(rtsp_port):
    """The recorder's RTP ports for video and audio (RTCP on the next ones),
    which move with its RTSP port."""
    video = (rtsp_port + 5020 - 554) & ~1
    return video, video - 10


def _rtp_rtcp_ports(rtsp_port):
    video, audio = rtp_ports(rtsp_port)
    return video, video + 1, audio, audio + 1


def rtsp_port_free(port):
    """True when the RTSP port and the RTP/RTCP ports that move with it are free."""
    return bindable(socket.SOCK_STREAM, port) and all(bindable(socket.SOCK_DGRAM, q) for q in _rtp_rtcp_ports(port))


def free_rtsp_port():
    """An RTSP port whose RTP/RTCP ports are free too, all of them held for
    this process and below the ports of outgoing connections (a test's
    client could take one of those before the recorder binds it)."""
    high = max(outgoing_ports_start() - (5020 - 554) - 2, 20001)
    for _ in range(200):
        port = random.randrange(20000, high)
        if rtsp_port_free(port) and hold_ports((port,) + _rtp_rtcp_ports(port)):
            return port
    raise RuntimeError("no free RTSP port")


class Root:
    """A fresh, short root folder (Unix socket paths must fit). Its RTSP
    port is one of its own (the root's setting), so that recorders of tests
    running side by side do not all ask for 554 (8554 for an ordinary user);
    rtsp_default=True leaves the root without the setting."""

    def __init__(self, rtsp_default=False):
        self.dir = tempfile.mkdtemp(prefix="kv.", dir="/tmp")
        for d in ("tmp", "mnt/mtd", "dev", "board"):
            os.makedirs(self.path("/" + d), exist_ok=True)
        if not rtsp_default:
            with open(self.path("/board/rtsp.port"), "w") as f:
                f.write("%d\n" % free_rtsp_port())

    def path(self, target):
        return self.dir + target

    def env(self, **extra):
        """The environment of a program of this root. The menu launcher
        starts the link keeper unless a test asks for the menu program
        (KIV_MENU_PROGRAM empty or a path): the suite's recorders run
        without menus, as their screenshots and links assume."""
        e = dict(os.environ)
        e["KIV_ROOT"] = self.dir
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        e.setdefault("KIV_MENU_PROGRAM", "keeper")
        e.update({k: str(v) for k, v in extra.items()})
        return e

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Process:
    """A program of the project running in a root; its console is collected.
    The console grows by pieces as the program prints; reading it and waiting
    for a line look only at what is new, so a chatty program costs the test
    little on a busy machine."""

    def __init__(self, root, argv, **env):
        self.pieces = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen(argv, env=root.env(**env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        self.t = threading.Thread(target=self._pump, daemon=True)
        self.t.start()

    def _pump(self):
        while True:
            chunk = self.p.stdout.read1(65536) if hasattr(self.p.stdout, "read1") else self.p.stdout.read(1)
            if not chunk:
                break
            with self.cond:
                self.pieces.append(chunk.decode("latin-1"))  # one character per byte: pieces join exactly
                self.cond.notify_all()

    def text(self):
        with self.cond:
            return "".join(self.pieces)

    def wait_for(self, needle, timeout=20, count=1):
        """Waits until `needle` has been printed `count` times."""
        deadline = time.monotonic() + timeout
        found, seen, tail = 0, 0, ""
        while True:
            with self.cond:
                if len(self.pieces) > seen:
                    # Only the new pieces, after the end of the old one that a needle may straddle.
                    part = tail + "".join(self.pieces[seen:])
                    seen = len(self.pieces)
                    at = part.find(needle)
                    end = 0
                    while at >= 0:
                        found += 1
                        end = at + len(needle)
                        at = part.find(needle, end)
                    tail = part[max(end, len(part) - len(needle) + 1):]
                if found >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %r; console:\n%s"
                                         % (needle, "".join(self.pieces)[-4000:]))
                self.cond.wait(min(left, 0.2))

    # The console's count of the lines of one place it left out, with the
    # first of them (platform/base/console_limit.h).
    FOLDED = re.compile(r'console: (\d+) more lines? like "(.*)" left out\n')

    def said(self, needle, text=None):
        """How many lines holding `needle` the program said: those printed
        and those the console counted as left out (by the first of them, its
        example). A needle that begins with a newline is a line's beginning."""
        text = self.text() if text is None else text
        key = needle.strip("\n")
        folded = [(int(m.group(1)), m.group(0)) for m in self.FOLDED.finditer(text)
                  if (m.group(2).startswith(key) if needle.startswith("\n") else key in m.group(2))]
        return text.count(needle) - sum(line.count(needle) for _, line in folded) + sum(n for n, _ in folded)

    def wait_said(self, needle, count, timeout=20):
        """Waits until `needle` has been said `count` times, printed or left
        out (what the console leaves out it tells within a few seconds)."""
        return wait_until("%r said %d times" % (needle, count), lambda: self.said(needle) >= count, timeout=timeout)

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.t.join(5)
        if not self.t.is_alive():
            self.p.stdout.close()
        return self.p.returncode


def use_up_descriptors(case, pid):
    """Lowers the process's descriptor limit to what it holds now, so that
    its next accept fails; the limit comes back when the test ends, or at
    once through the function returned."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)

    def restore():
        try:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        except ProcessLookupError:
            pass
    case.addCleanup(restore)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir("/proc/%d/fd" % pid)), hard))
    return restore


def wait_until(what, check, timeout=60, step=0.2):
    """Polls `check` until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


# The picture-in-picture blend of the menu's framebuffer over the video.
PIP_BLEND = "/proc/flcd200/pip/blend"


def menu_layer_blended(root):
    """True while the monitor shows the menu's framebuffer over the video,
    as `kiv_board screenshot` reads the blend: the file's first number is
    not 0 (read as atoi() does: an empty file is 0); no file shows it."""
    try:
        with open(root.path(PIP_BLEND)) as f:
            text = f.read(256)
    except FileNotFoundError:
        return True
    m = re.match(r"\s*([+-]?\d+)", text)
    return bool(m) and int(m.group(1)) != 0


def wait_menu_layer(rec, root, count=1, timeout=120):
    """Until the monitor shows the menu's layer after the recorder `rec`
    has started its menu program `count` times. The start turns the blend
    off as it starts the menu program and on again a moment after the
    menu's link is up, then says "osd run..."; a screenshot taken in
    between shows the video where the menu draws (the board's power-on
    leaves the blend on, so the file alone says nothing before that line)."""
    rec.wait_for("osd run...", count=count, timeout=timeout)
    wait_until("the menu's layer blended over the video", lambda: menu_layer_blended(root), timeout=timeout)


# The board control tool's own commands: it answers them from the root's
# files (or adds its own to the board's list), so they run the tool.
BOARD_TOOL_COMMANDS = ("screenshot", "osd", "cursor", "help")


def board(root, *args):
    """A board control command; returns (exit status, answer) as the
    kiv_board tool gives them. The board's own commands go straight to its
    control socket ("/board/ctl.sock": one line, one answer), as the tool
    sends them: starting the sanitised tool takes seconds on a loaded
    machine, longer than a double click or a held key lasts."""
    args = [str(a) for a in args]
    if not args or args[0] in BOARD_TOOL_COMMANDS:
        r = subprocess.run([prog("kiv_board")] + args, env=root.env(), capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr
    path = root.path("/board/ctl.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        try:
            s.connect(path)
        except OSError as e:
            return 1, "kiv_board: no board at %s: %s\n" % (path, e.strerror)
        s.sendall((" ".join(args) + "\n").encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    text = answer.decode(errors="replace")
    return (0 if text.startswith("ok") else 1), text


def default_routes(root):
    """The root's default routes: (interface, gateway) pairs of its
    "/proc/net/route"."""
    try:
        with open(root.path("/proc/net/route")) as f:
            lines = f.read().splitlines()[1:]
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        f = line.split()
        if len(f) >= 8 and f[1] == "00000000" and f[7] == "00000000":
            out.append((f[0], socket.inet_ntoa(struct.pack("<I", int(f[2], 16)))))
    return out


def unix_listener(root, target, backlog):
    """A listening socket at the target path of the root, as a server the
    recorder connects to (a stale socket file is replaced); accept waits 10 s."""
    path = root.path(target)
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(backlog)
    sock.settimeout(10)
    return sock


def unix_client(root, client_target, server_target, timeout=60):
    """A stream socket bound at `client_target` of the root with mode 0700
    (what the root's servers accept) and connected to `server_target`, tried
    again until the server listens."""
    path = root.path(client_target)
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        s.bind(path)
        os.chmod(path, 0o700)
        try:
            s.connect(root.path(server_target))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


HEAD = struct.Struct("<HHIIIIHHII")  # module_msg_head_t, 32 bytes


def pack_msg(src, dst, seq, tag, param=0, op=4, channel=0, ret=0, body=b"", cbsize=None):
    cb = len(body) if cbsize is None else cbsize
    return HEAD.pack(src, dst, seq, cb + 20, tag, param, op, channel, ret, cb) + body


class ModuleClient:
    """A module of our own: binds "<prefix><pid %05d>" with mode 0700 and
    connects to the router."""

    def __init__(self, root, prefix, mode=0o700, server="/tmp/server"):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = root.path("%s%05d" % (prefix, os.getpid()))
        if os.path.exists(path):
            os.unlink(path)
        self.sock.bind(path)
        os.chmod(path, mode)
        self.sock.connect(root.path(server))
        self.sock.settimeout(5)

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return buf

    def recv_msg(self):
        h = HEAD.unpack(self.recv_exact(32))
        body = self.recv_exact(h[9]) if h[9] else b""
        keys = ("src", "dst", "seq", "msglen", "tag", "param", "op", "channel", "ret", "cbsize")
        m = dict(zip(keys, h))
        m["body"] = body
        return m

    def register(self, mid):
        self.send(pack_msg(mid, 1, 0, 0x10006, op=4))
        return self.recv_msg()

    def is_closed(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        finally:
            self.sock.settimeout(5)

    def close(self):
        self.sock.close()


# Lines of each program's console that a failed test prints.
CONSOLE_TAIL_LINES = 40


class RecorderCase(unittest.TestCase):
    """A test case with its own root; start() runs the recorder in it."""

    def setUp(self):
        self.root = Root()
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        if self._outcome_ok():
            self.root.cleanup()
        else:
            # The consoles go with the root, for whoever looks into it; their
            # last lines go with the report, for a run whose root is gone.
            for i, p in enumerate(self.procs):
                text = p.text()
                with open(os.path.join(self.root.dir, "console.%d.txt" % i), "w", encoding="latin-1") as f:
                    f.write(text)
                tail = text.splitlines()[-CONSOLE_TAIL_LINES:]
                print("--- console %d, last %d lines:\n%s" % (i, len(tail), "\n".join(tail)), file=sys.stderr)
            print("root kept for inspection:", self.root.dir)

    def _outcome_ok(self):
        res = getattr(self, "_outcome", None)
        if res is None or not hasattr(res, "result"):
            return True
        return all(test is not self for test, _ in getattr(res.result, "failures", []) + getattr(res.result, "errors", []))

    def start(self, *args, supervised=False, tools=True, **env):
        """Runs the recorder; the board's services (the tools server and the
        menu launcher) are started first (as the supervisor's services when
        supervised) unless tools is False."""
        argv = [prog("kiv_8181")] + list(args)
        if supervised:
            svc = ["--service", prog("kiv_tools_server"), "--service", prog("kiv_osd_daemon")] if tools else []
            argv = [prog("kiv_supervisor")] + svc + ["--"] + argv
        elif tools:
            self.start_tools(**env)
        p = Process(self.root, argv, **env)
        self.procs.append(p)
        return p

    def start_tools(self, **env):
        """Runs the board's services in the root, the tools server and the
        menu launcher (whose link keeper stands in for the menu program),
        and waits for their sockets. The tools server's Process."""
        p = Process(self.root, [prog("kiv_tools_server")], **env)
        self.procs.append(p)
        p.wait_for("kiv-pid : tools_server=")
        osd = Process(self.root, [prog("kiv_osd_daemon")], **env)
        self.procs.append(osd)
        osd.wait_for("kiv-pid : osd_daemon=")
        return p

    def start_menu_with_played(self, modules, **env):
        """The recorder with the build's menu program (its test socket on)
        and the modules `modules` played by the test; returns (the played
        modules, the menu) once the main window shows and admin is logged in
        on the menu's link."""
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1,
                              KIV_PLAYED_MODULES=",".join(str(m) for m in modules), **env)
        wait_menu_layer(self.rec, self.root)
        self.procs[1].wait_for("started %s" % os.path.realpath(prog("menu")))

        def played():
            try:
                return Modules(self.root, list(modules))
            except OSError:
                return None

        m = wait_until("the played modules", played, timeout=30)
        self.addCleanup(m.close)
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        ui.wait_tree("the main window shown", lambda t: ui.window(t, "KIVWIN")["visible"] and t["live"]["osd_dc"])
        ui.login()
        return m, ui


class Modules:
    """Outside modules playing the recorder's other modules: one registered
    client per id, each with a reader thread; every message any of them
    receives is kept (with "to" = the id that received it) until taken."""

    def __init__(self, root, ids):
        self.cond = threading.Condition()
        self.got = []
        self.clients = {}
        for mid in ids:
            c = ModuleClient(root, "/tmp/cli_t%d_" % mid)
            ans = c.register(mid)
            assert ans["tag"] == 0x10006 and ans["dst"] == mid, ans
            c.sock.settimeout(None)
            self.clients[mid] = c
            threading.Thread(target=self._read, args=(mid, c), daemon=True).start()

    def _read(self, mid, c):
        while True:
            try:
                m = c.recv_msg()
            except (OSError, EOFError):
                return
            m["to"] = mid
            with self.cond:
                self.got.append(m)
                self.cond.notify_all()

    def send(self, src, dst, tag, op, seq=0, param=0, channel=0, body=b"", ret=0, cbsize=None, as_src=None):
        """Sends on client `src`'s link; the header's srcModule is `as_src`
        when given (a module answering on behalf of the one that asked)."""
        self.clients[src].send(pack_msg(src if as_src is None else as_src, dst, seq, tag, param=param, op=op,
                                        channel=channel, ret=ret, body=body, cbsize=cbsize))

    def answer(self, m, body=b"", ret=0):
        """Answers the request `m` a played module took."""
        self.send(m["to"], m["src"], m["tag"], 0x8000 | m["op"], seq=m["seq"], param=m["param"],
                  channel=m["channel"], body=body, ret=ret)

    @staticmethod
    def _match(m, want):
        return all(m.get(k) == v for k, v in want.items())

    def take(self, timeout=5, **want):
        """Waits for, removes and returns the first message whose fields
        equal the given ones (to=, tag=, op=, seq=, ...)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, m in enumerate(self.got):
                    if self._match(m, want):
                        return self.got.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no message %r; received: %r" % (want, [
                        {k: (hex(v) if isinstance(v, int) else v) for k, v in m.items() if k != "body"} for m in self.got]))
                self.cond.wait(left)

    def take_all(self, settle=0.3, **want):
        """Every message matching, once nothing new has come for `settle` s."""
        with self.cond:
            while True:
                n = len(self.got)
                self.cond.wait(settle)
                if len(self.got) == n:
                    break
            out = [m for m in self.got if self._match(m, want)]
            self.got = [m for m in self.got if not self._match(m, want)]
            return out

    def seen(self, **want):
        """Every message matching so far, in order, left in place."""
        with self.cond:
            return [m for m in self.got if self._match(m, want)]

    def none(self, wait=0.5, **want):
        """True when no message matching arrives within `wait` s."""
        time.sleep(wait)
        with self.cond:
            return not any(self._match(m, want) for m in self.got)

    def clear(self):
        with self.cond:
            self.got = []

    def close(self):
        for c in self.clients.values():
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


def _png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def write_png(path, w, h, rows):
    """Rows of RGB bytes as a PNG: with a palette when at most 256 colours
    (a menu's pictures have few), else as RGB; rows are never filtered."""
    colours = {}
    for row in rows:
        for i in range(0, len(row), 3):
            colours.setdefault(bytes(row[i:i + 3]), len(colours))
            if len(colours) > 256:
                break
        if len(colours) > 256:
            break
    if len(colours) <= 256:
        head = struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)
        raw = b"".join(b"\0" + bytes(colours[bytes(row[i:i + 3])] for i in range(0, len(row), 3)) for row in rows)
        extra = _png_chunk(b"PLTE", b"".join(colours))
    else:
        head = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
        raw = b"".join(b"\0" + bytes(row) for row in rows)
        extra = b""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", head) + extra +
                _png_chunk(b"IDAT", zlib.compress(raw, 9)) + _png_chunk(b"IEND", b""))


def read_png_rgb(path):
    """Width, height and RGB rows of an 8-bit RGB PNG (no outside library)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype == 2
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    rows, prev, stride = [], bytearray(w * 3), w * 3
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, rows


SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
VIEWER_FILES = [("viewer/lang", n) for n in ("English.dll", "SimpleChinese.dll", "TraditionalChinese.dll")] + \
               [("viewer/pictures", n) for n in ("top.gif", "ptz.gif", "ptz_big.gif")]
SETTINGS_KEY = "software\\relayview\\settings"


def read_registry(root_dir):
    """The phone registry of a viewer root: {key path (lower case): {value
    name (lower case): str or int}}."""
    path = os.path.join(root_dir, "phone", "registry")
    keys, cur = {}, None
    if not os.path.exists(path):
        return keys
    for line in open(path, encoding="ascii").read().splitlines()[1:]:
        parts = line.split(" ")
        if parts[0] == "key":
            cur = keys.setdefault(bytes.fromhex(parts[1]).decode("utf-16-le").lower(), {})
        elif parts[0] == "value":
            name = bytes.fromhex(parts[1]).decode("utf-16-le").lower()
            data = bytes.fromhex(parts[3])
            cur[name] = struct.unpack("<I", data)[0] if parts[2] == "4" else data.decode("utf-16-le").rstrip("\0")
    return keys


def write_registry(root_dir, values, key=SETTINGS_KEY):
    """A registry holding `values` (str: REG_SZ, int: REG_DWORD) under one key."""
    os.makedirs(os.path.join(root_dir, "phone"), exist_ok=True)
    lines = ["kiv-registry 1", "key " + key.encode("utf-16-le").hex()]
    for name, v in values.items():
        if isinstance(v, int):
            lines.append("value %s 4 %s" % (name.encode("utf-16-le").hex(), struct.pack("<I", v & 0xFFFFFFFF).hex()))
        else:
            lines.append("value %s 1 %s" % (name.encode("utf-16-le").hex(), (v + "\0").encode("utf-16-le").hex()))
    path = os.path.join(root_dir, "phone", "registry")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def find_control(tree, wid):
    """Control `wid` of a phone's window-tree dump (not a dialog of that id)."""
    stack = list(tree["windows"])
    while stack:
        w = stack.pop()
        if w["id"] == wid and w["class"] != "#32770":
            return w
        stack.extend(w["children"])
    return None


def all_windows(tree):
    """Every window of a window-tree dump, parents before children."""
    out, stack = [], list(reversed(tree["windows"]))
    while stack:
        w = stack.pop()
        out.append(w)
        stack.extend(reversed(w["children"]))
    return out


def focused(tree):
    """The ids of the windows of a window-tree dump that have the focus."""
    return [w["id"] for w in all_windows(tree) if w["focus"]]


class ScriptClient:
    """What the menu program's test socket and the phone's script front end
    share: one command a line, answered "ok <word> ...", "error <word> <why>"
    (raised), or "<word> {...}" with the window tree as JSON."""

    TREE = "dump"

    def cmd(self, line, timeout=60):
        raise NotImplementedError

    def tree(self):
        return json.loads(self.cmd(self.TREE)[len(self.TREE) + 1:])

    find = staticmethod(find_control)

    def control(self, wid):
        return self.find(self.tree(), wid)

    def wait_tree(self, what, check, timeout=30):
        """Reads the tree until check(tree) gives something true, and
        returns that (the tree itself when check gives True)."""
        deadline = time.monotonic() + timeout
        while True:
            t = self.tree()
            got = check(t)
            if got:
                return t if got is True else got
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; last tree:\n%s" % (what, json.dumps(t)[:4000]))
            time.sleep(0.05)

    @staticmethod
    def window(tree, cls=None, wid=None):
        """The first window (parents first) of that class and id."""
        for w in all_windows(tree):
            if (cls is None or w["class"] == cls) and (wid is None or w["id"] == wid):
                return w
        return None

    @staticmethod
    def text_bytes(w):
        """A window's text as the bytes of its language's code page."""
        return bytes.fromhex(w["text_hex"]) if "text_hex" in w else w["text"].encode("latin-1")


def menu_languages():
    """The menu's table of languages, faces and code pages
    (menu/core/lang/gen/languages.py): encode(code, text), decode(code,
    bytes), face(code)."""
    import importlib
    import sys
    gen = os.path.join(SOURCE, "menu", "core", "lang", "gen")
    if gen not in sys.path:
        sys.path.insert(0, gen)
    return importlib.import_module("languages")


class Menu(ScriptClient):
    """The menu program of a root, driven over its test socket
    "/tmp/kivosd_test" (the program runs with KIV_MENU_TEST set). Connects
    when the socket is there; connect() again after a restart."""

    TREE = "tree"

    def __init__(self, root, timeout=60):
        self.root = root
        self.sock = None
        self.buf = b""
        self.connect(timeout)

    def connect(self, timeout=60):
        self.close()
        self.sock = unix_client(self.root, "/tmp/cli_menu%05d" % os.getpid(), "/tmp/kivosd_test", timeout)
        self.buf = b""

    def cmd(self, line, timeout=60):
        """Sends one command; its answer line ("error ..." raises)."""
        self.sock.sendall((line + "\n").encode("latin-1"))
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer to %r" % line)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise EOFError("the menu program closed its test socket")
            self.buf += chunk
        answer, self.buf = self.buf.split(b"\n", 1)
        answer = answer.decode("latin-1")
        if answer.startswith("error "):
            raise AssertionError("%r: %s" % (line, answer))
        return answer

    def board(self, *args):
        rc, out = board(self.root, *args)
        if rc != 0:
            raise AssertionError("kiv_board %s: %s" % (" ".join(map(str, args)), out))
        return out

    @staticmethod
    def _step(d):
        """A mouse delta whose motion after the menu's acceleration
        (threshold 5, scale 3) stays within the distance d."""
        a = abs(d)
        if a > 5:
            a = min(127, 5 + (a - 5) // 3)
        return a if d >= 0 else -a

    def move_to(self, x, y, timeout=30):
        """Moves the pointer to (x, y) with board control's mouse (through
        the recorder's "/tmp/mksvr"), following it in the tree."""
        deadline = time.monotonic() + timeout
        at = self.tree()["pointer"]
        while at != [x, y]:
            if time.monotonic() > deadline:
                raise AssertionError("the pointer stays at %r, not (%d, %d)" % (at, x, y))
            self.board("mouse", self._step(x - at[0]), self._step(y - at[1]))
            at = self.wait_tree("the pointer to move from %r" % (at,),
                                lambda t, was=at: t["pointer"] != was and t["pointer"])

    def drag(self, x0, y0, x1, y1, timeout=30, release=True):
        """Presses the left button at (x0, y0), moves with it held towards
        (x1, y1) (the pointer stops at the screen's edges) and releases
        (unless `release` is false: the button stays held)."""
        self.move_to(x0, y0)
        self.board("mouse", 0, 0, "left")
        deadline = time.monotonic() + timeout
        at = self.tree()["pointer"]
        while at != [x1, y1]:
            if time.monotonic() > deadline:
                raise AssertionError("the pointer stays at %r, not (%d, %d)" % (at, x1, y1))
            self.board("mouse", self._step(x1 - at[0]), self._step(y1 - at[1]), "left")
            at = self.wait_tree("the pointer to move from %r" % (at,),
                                lambda t, was=at: t["pointer"] != was and t["pointer"])
        if release:
            self.board("mouse", 0, 0, "none")

    def click(self, x, y, button="left"):
        """A press and a release at (x, y)."""
        self.move_to(x, y)
        self.board("mouse", 0, 0, button)
        self.board("mouse", 0, 0, "none")

    def key(self, code, value, action="tap"):
        """A front-panel key through board control (the recorder forwards it)."""
        self.board("key", "0x%02x" % code, "0x%02x" % value, action)

    def region(self, rect, name="menu.png", cursor=False):
        """The monitor's RGB pixels of rect (x, y, w, h) in a screenshot, as
        rows of (r, g, b)."""
        path = self.root.path("/" + name)
        self.board("screenshot", *(["--cursor"] if cursor else []), path)
        _, _, rows = read_png_rgb(path)
        x, y, w, h = rect
        return [[tuple(row[3 * i:3 * i + 3]) for i in range(x, x + w)] for row in rows[y:y + h]]

    def send(self, tag, op=4, channel=0, body=b"", param=0):
        """A request written by the menu program on its link."""
        line = "send 0x%x %d %d" % (tag, op, channel)
        if body:
            line += " " + body.hex()
        if param:
            line += " param=%d" % param
        return self.cmd(line)

    def login(self, name="admin", password="480721", timeout=30):
        """The menu's user logs in (a login request on the menu's link, as
        the login dialog sends it) and the recorder accepted it."""
        body = name.encode()[:8].ljust(8, b"\0") + password.encode()[:8].ljust(8, b"\0")
        self.send(0x20003, body=body)
        self.wait_tree("the login of %s" % name, lambda t: any(m["tag"] == 0x20003 and m["ret"] == 0
                                                              for m in t["link"]["recent"]), timeout=timeout)

    def until_module(self, modules, mid, tag, op=1, channel=0, timeout=60):
        """Sends a request to module `mid` from the menu's link until the
        played module receives one (the recorder passes requests to the
        alarm, PTZ, scheduler and playback modules only once it is ready);
        answers it and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            self.send(tag, op=op, channel=channel)
            if not modules.none(0.5, to=mid, tag=tag):
                m = modules.take(to=mid, tag=tag)
                modules.send(mid, m["src"], tag, 0x8000, seq=m["seq"], param=m["param"], channel=m["channel"])
                return m
            if time.monotonic() > deadline:
                raise AssertionError("module %d never got 0x%x" % (mid, tag))

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def start_menu(root, **env):
    """The menu program in `root` with its test socket, started directly (a
    test plays the launcher); its Process."""
    env.setdefault("KIV_MENU_TEST", "1")
    return Process(root, [prog("menu")], **env)


class Viewer(ScriptClient):
    """The handheld viewer pocketview in a root of its own (its program
    folder, with the language modules and the pictures), driven by script
    on the phone's script front end: cmd() sends one command and returns
    its answer; the notes it prints ("status ...", "box ...", "dialog ...")
    are collected. Settings may be given before it starts (phone settings
    such as screen or language, registry values)."""

    def __init__(self, root_dir=None, phone=None, registry=None, frontend="script", launcher=None, fifo=False,
                 sdl_driver="dummy", **env):
        """`launcher`: words put before the program (such as xvfb-run and
        its options); `fifo`: commands go through a FIFO in the root
        instead of standard input (which is then empty); `sdl_driver`: the
        SDL video driver (None: SDL's own choice on the display)."""
        self.dir = root_dir or tempfile.mkdtemp(prefix="kw.", dir="/tmp")
        for sub, name in VIEWER_FILES:
            if not os.path.exists(os.path.join(self.dir, name)):
                shutil.copy(os.path.join(SOURCE, sub, name), self.dir)
        os.makedirs(os.path.join(self.dir, "phone"), exist_ok=True)
        for k, v in (phone or {}).items():
            open(os.path.join(self.dir, "phone", k), "w").write(v + "\n")
        if registry is not None:
            write_registry(self.dir, registry)
        e = dict(os.environ, KIV_ROOT=self.dir, KIV_PHONE_FRONTEND=frontend, LANG="en_US.UTF-8",
                 KIV_PHONE_SCRIPT="stdin")
        e.pop("SDL_VIDEODRIVER", None)
        if sdl_driver:
            e["SDL_VIDEODRIVER"] = sdl_driver
        self.fifo = None
        if fifo:
            self.fifo = os.path.join(self.dir, "commands")
            if not os.path.exists(self.fifo):
                os.mkfifo(self.fifo)
            e["KIV_PHONE_SCRIPT"] = self.fifo
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        e.update({k: str(v) for k, v in env.items()})
        exe = os.path.join(BUILD, "viewer", "ui", "pocketview")
        self.lines = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen((launcher or []) + [exe], env=e,
                                  stdin=subprocess.DEVNULL if fifo else subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        self.commands = self.p.stdin
        self.t = threading.Thread(target=self._pump, daemon=True)
        self.t.start()

    def _pump(self):
        for raw in self.p.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the program ended
            self.cond.notify_all()

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self):
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)

    def _wait_line(self, match, start, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    l = self.lines[i]
                    if l is None:
                        raise AssertionError("the viewer ended; output:\n" + self.text()[-4000:])
                    if match(l):
                        return i, l
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out; viewer output:\n" + self.text()[-4000:])
                self.cond.wait(min(left, 0.5))

    def cmd(self, line, timeout=120):
        """Sends a command; returns its answer ("ok ..." or raises on "error ...")."""
        with self.cond:
            start = len(self.lines)
        if self.commands is None:
            self.commands = self._open_fifo(timeout)
        self.commands.write((line + "\n").encode("utf-8"))
        self.commands.flush()
        word = line.split(" ", 1)[0]
        _, answer = self._wait_line(lambda l: l.startswith("ok " + word) or l.startswith("error ")
                                    or (word == "dump" and l.startswith("dump ")), start, timeout)
        if answer.startswith("error "):
            raise AssertionError("%r: %s\n%s" % (line, answer, self.text()[-3000:]))
        return answer

    def _open_fifo(self, timeout):
        """The command FIFO for writing, once the program reads it (an error
        when it ends first)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                if self.p.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the viewer did not read its commands; output:\n" + self.text()[-4000:])
                time.sleep(0.05)
                continue
            os.set_blocking(fd, True)
            return os.fdopen(fd, "wb")

    def wait_note(self, needle, timeout=60, count=1):
        """Waits until a line containing `needle` has been printed `count` times."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if sum(1 for l in self.lines if l is not None and needle in l) >= count:
                    return
                if None in self.lines:
                    raise AssertionError("the viewer ended before %r; output:\n%s" % (needle, self.text()[-4000:]))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %r; viewer output:\n%s"
                                         % (needle, self.text()[-4000:]))
                self.cond.wait(min(left, 0.5))

    def count(self, needle):
        with self.cond:
            return sum(1 for l in self.lines if l is not None and needle in l)

    def registry(self):
        return read_registry(self.dir).get(SETTINGS_KEY, {})

    def wait_end(self, timeout=60):
        try:
            return self.p.wait(timeout)
        finally:
            self.t.join(5)

    def stop(self):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait()
        self.t.join(5)
        for f in (self.commands, self.p.stdout):
            try:
                if f is not None:
                    f.close()
            except OSError:
                pass
        return self.p.returncode

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
