#!/usr/bin/env python3
"""Benchmark (run by hand, not a test): what the handheld viewer costs while
nobody uses it.

    viewer/ui/bench/bench_idle.py [--build DIR] [--seconds S]

pocketview (DIR/viewer/ui/pocketview, default build/release) starts in a
fresh root on each front end, with nothing connected: the script front end
(commands on a pipe that stays open) and the SDL one on an X display (the
one in DISPLAY, else an Xvfb started here). Once its dialog is open, the CPU
time it takes during S seconds (default 60) is its cost, in cores; the peer
is a program that only waits (cat on an open pipe), measured the same way
in the same run. Goal: under 0.02 of a core on each front end."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
GOAL = 0.02
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process and its threads, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def measure(cmd, env, seconds, ready=None):
    """The cores `cmd` takes over `seconds` once `ready` (a line of its
    output) has been printed."""
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if ready is not None:
            for raw in p.stdout:
                if raw.decode("utf-8", "replace").startswith(ready):
                    break
            else:
                raise RuntimeError("%s ended before %r" % (cmd[0], ready))
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(p.pid), time.monotonic()
        return (c1 - c0) / (t1 - t0)
    finally:
        p.kill()
        p.wait()


def free_display():
    return next(i for i in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % i)
                and not os.path.exists("/tmp/.X%d-lock" % i))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    exe = os.path.join(a.build, "viewer", "ui", "pocketview")
    if not os.access(exe, os.X_OK):
        sys.exit("bench_idle: no %s (build it first)" % exe)
    root = tempfile.mkdtemp(prefix="kvi.", dir="/tmp")
    xvfb = None
    try:
        for name in ("English.dll", "SimpleChinese.dll", "TraditionalChinese.dll"):
            shutil.copy(os.path.join(SOURCE, "viewer", "lang", name), root)
        for name in ("top.gif", "ptz.gif", "ptz_big.gif"):
            shutil.copy(os.path.join(SOURCE, "viewer", "pictures", name), root)
        env = dict(os.environ, KIV_ROOT=root, LANG="en_US.UTF-8")
        env.pop("SDL_VIDEODRIVER", None)
        display = env.get("DISPLAY", "")
        if not display:
            n = free_display()
            xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            display = ":%d" % n  # the viewer waits for it to answer
        peer = measure(["cat"], env, a.seconds)
        print("idle for %.0f s, nothing connected; peer (a program that only waits): %.4f of a core"
              % (a.seconds, peer))
        worst = 0.0
        for frontend in ("script", "sdl"):
            e = dict(env, KIV_PHONE_FRONTEND=frontend)
            if frontend == "sdl":
                e.update(DISPLAY=display, KIV_PHONE_SCRIPT="stdin")
            cores = measure([exe], e, a.seconds, ready="dialog open 102")
            worst = max(worst, cores)
            print("  %-6s front end: %.4f of a core (%.4f more than the peer)" % (frontend, cores, cores - peer))
        print("goal: under %.2f of a core on each front end: %s" % (GOAL, "met" if worst < GOAL else "NOT met"))
    finally:
        if xvfb is not None:
            xvfb.kill()
            xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
