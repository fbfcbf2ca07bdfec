#!/usr/bin/env python3
"""Benchmark (run by hand, not a test): the recorder's CPU with the monitor
painted and with no monitor (KIV_BOARD_MONITOR=off), each in a fresh root
with the tools server, measured over a span after start-up has settled.

    monitor_cpu.py BUILD_DIR [seconds]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
span = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
tick = os.sysconf("SC_CLK_TCK")


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def run(monitor):
    root = tempfile.mkdtemp(prefix="kv.")
    env = dict(os.environ, KIV_ROOT=root, KIV_BOARD_MONITOR=monitor)
    tools = subprocess.Popen([os.path.join(build, "platform/tools_server/kiv_tools_server")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    rec = subprocess.Popen([os.path.join(build, "recorder/kiv_8181")], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(25)  # start-up, the encoder's loops built
        c0, t0 = cpu_s(rec.pid), time.time()
        time.sleep(span)
        return (cpu_s(rec.pid) - c0) / (time.time() - t0)
    finally:
        rec.terminate()
        tools.terminate()
        rec.wait()
        tools.wait()
        shutil.rmtree(root, ignore_errors=True)


on = run("on")
off = run("off")
print("recorder CPU, monitor painted: %.1f%% of one core" % (on * 100))
print("recorder CPU, no monitor:      %.1f%% of one core" % (off * 100))
