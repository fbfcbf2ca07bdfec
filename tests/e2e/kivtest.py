"""Helpers for end-to-end tests: a sandbox root, the real programs started in
it, and a module client that speaks the router's protocol on its own (it does
not use the project's code)."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test"))


def prog(name):
    for sub in ("recorder", "platform/board", "platform/tools_server", "platform/osd_daemon", "tools", "."):
        p = os.path.join(BUILD, sub, name)
        if os.path.exists(p):
            return p
    raise FileNotFoundError(name)


class Root:
    """A fresh, short root folder (Unix socket paths must fit)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kv.", dir="/tmp")
        for d in ("tmp", "mnt/mtd", "dev", "board"):
            os.makedirs(self.path("/" + d), exist_ok=True)

    def path(self, target):
        return self.dir + target

    def env(self, **extra):
        e = dict(os.environ)
        e["KIV_ROOT"] = self.dir
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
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
        deadline = time.time() + timeout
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
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("timed out waiting for %r; console:\n%s"
                                         % (needle, "".join(self.pieces)[-4000:]))
                self.cond.wait(min(left, 0.2))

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


def wait_until(what, check, timeout=60, step=0.2):
    """Polls `check` until it gives something true, and returns that."""
    deadline = time.time() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def board(root, *args):
    """Runs the board control tool; returns (exit status, answer)."""
    r = subprocess.run([prog("kiv_board")] + [str(a) for a in args], env=root.env(), capture_output=True, text=True,
                       timeout=10)
    return r.returncode, r.stdout + r.stderr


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
            # The consoles go with the root, for whoever looks into it.
            for i, p in enumerate(self.procs):
                with open(os.path.join(self.root.dir, "console.%d.txt" % i), "w", encoding="latin-1") as f:
                    f.write(p.text())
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

    @staticmethod
    def _match(m, want):
        return all(m.get(k) == v for k, v in want.items())

    def take(self, timeout=5, **want):
        """Waits for, removes and returns the first message whose fields
        equal the given ones (to=, tag=, op=, seq=, ...)."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for i, m in enumerate(self.got):
                    if self._match(m, want):
                        return self.got.pop(i)
                left = deadline - time.time()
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
