"""The recorder's network ports as a user meets them: ports that another
program holds when the recorder starts are named with their reason once,
and each server takes its port within seconds of its being free and serves
(a PC login, a handheld viewer's login, ffprobe over RTSP); a root made by
an ordinary user (to whom ports below 1024 are refused) serves RTSP on
8554. The clients are the test's own and ffprobe."""

import os
import socket
import subprocess
import unittest

from kivtest import Process, RecorderCase, Root, prog, rtsp_port_free
from mobileclient import DVS_INFO, FORMAT, MobileClient
from netclient import free_port, pc_login
from rtsptest import free_rtsp_port, set_rtsp_port
from test_rtsp import ffprobe_stream

IN_USE = "Address already in use; trying again every 3 s"


def cfg(root, *args):
    subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), check=True, capture_output=True,
                   timeout=60)


def hold(kind, port):
    """A socket of the test's own on the port: another program, as the recorder sees it."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("0.0.0.0", port))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    return s


class BusyPortsTest(RecorderCase):
    def test_held_ports_are_named_once_and_taken_when_free(self):
        pc, mobile, rtsp = free_port(), free_port(), free_rtsp_port()
        cfg(self.root, "ports", pc, mobile)
        set_rtsp_port(self.root, rtsp)
        holders = [hold(socket.SOCK_STREAM, p) for p in (pc, mobile, rtsp)] + [hold(socket.SOCK_DGRAM, pc)]
        self.addCleanup(lambda: [h.close() for h in holders])
        rec = self.start()
        failures = ["create mobile server socket fail: mobile port %d: %s" % (mobile, IN_USE),
                    "create udp server socket fail: PC port (UDP) %d: %s" % (pc, IN_USE),
                    "create server socket fail: PC port %d: %s" % (pc, IN_USE),
                    "[-] Error: bind: RTSP port %d: %s" % (rtsp, IN_USE)]
        for line in failures:
            rec.wait_for(line, timeout=90)
        # Ten seconds on (two of the disk power-state looks, 10 s apart),
        # several tries later, each port was named once and no server claims it.
        tools = self.procs[0]
        seen = tools.text().count("tools: hdparm")
        tools.wait_for("tools: hdparm", count=seen + 2, timeout=60)
        text = rec.text()
        for line in failures:
            self.assertEqual(text.count(line), 1, line)
        self.assertNotIn("[*] Listening on", text)
        self.assertNotIn("mobile listen port =", text)

        for h in holders:
            h.close()
        for line in ("mobile port %d: free now, listening" % mobile, "PC port (UDP) %d: free now, listening" % pc,
                     "PC port %d: free now, listening" % pc, "RTSP port %d: free now, listening" % rtsp,
                     "[*] Listening on: 0.0.0.0:%d" % rtsp, "[*] Players: rtsp://127.0.0.1:%d/N" % rtsp):
            rec.wait_for(line, timeout=30)

        link, _ = pc_login(pc)
        self.addCleanup(link.close)
        viewer = MobileClient(mobile)
        self.addCleanup(viewer.close)
        answer = viewer.login("admin", "480721")
        self.assertIn(DVS_INFO, answer.types)
        self.assertIn(FORMAT, answer.types)
        stream = ffprobe_stream("rtsp://127.0.0.1:%d/1" % rtsp, "tcp")
        self.assertEqual((stream["codec_name"], stream["width"]), ("h264", 352))


class UserRtspPortTest(RecorderCase):
    PORT = 8554

    def setUp(self):
        self.root = Root(rtsp_default=True)
        self.procs = []

    def test_a_root_made_by_an_ordinary_user_serves_rtsp_on_8554(self):
        if not rtsp_port_free(self.PORT):
            self.skipTest("port %d (or its RTP ports) is in use on this machine" % self.PORT)
        as_user = []
        if os.geteuid() == 0:
            # An ordinary user: nobody, owning the root.
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            for folder, dirs, files in os.walk(self.root.dir):
                for n in [folder] + [os.path.join(folder, f) for f in dirs + files]:
                    os.chown(n, 65534, 65534)
        for name, started in (("kiv_tools_server", "kiv-pid : tools_server="),
                              ("kiv_osd_daemon", "kiv-pid : osd_daemon=")):
            p = Process(self.root, as_user + [prog(name)])
            self.procs.append(p)
            p.wait_for(started)
        rec = Process(self.root, as_user + [prog("kiv_8181")])
        self.procs.append(rec)
        rec.wait_for("[*] Listening on: 0.0.0.0:%d" % self.PORT, timeout=90)
        rec.wait_for("[*] Players: rtsp://127.0.0.1:%d/N, N the channel 1-8" % self.PORT)
        # The root keeps the port it was made with.
        with open(self.root.path("/board/rtsp.port")) as f:
            self.assertEqual(f.read().strip(), str(self.PORT))
        stream = ffprobe_stream("rtsp://127.0.0.1:%d/1" % self.PORT, "tcp")
        self.assertEqual(stream["codec_name"], "h264")


if __name__ == "__main__":
    unittest.main()
