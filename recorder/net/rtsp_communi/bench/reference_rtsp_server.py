#!/usr/bin/python3
# The reference RTSP server of kiv_bench_rtsp: gst-rtsp-server (Debian's
# gir1.2-gst-rtsp-server-1.0 through python3-gi) serving one H.264 stream,
# one medium shared by every client, fed live at a fixed rate from a file of
# access units (each a little-endian u32 length, then the Annex B bytes).
#
#   reference_rtsp_server.py PORT FRAMES_FILE FPS
#
# Prints "ready" once it listens; runs until it is killed.
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def read_frames(path):
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    off = 0
    while off + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, off)
        off += 4
        frames.append(data[off : off + n])
        off += n
    return frames


class Feed:
    """Pushes the access units into the shared medium's appsrc at the rate."""

    def __init__(self, frames, fps):
        self.frames = frames
        self.fps = fps
        self.src = None
        self.pos = 0
        self.running = False

    def attach(self, src):
        # A new medium starts at the key frame, as the encoder starts a
        # stream (its parser needs the parameter sets before it is ready).
        self.src = src
        self.pos = 0
        if not self.running:
            self.running = True
            GLib.timeout_add(max(1, 1000 // self.fps), self.push)

    def push(self):
        if self.src is None:
            return False
        buf = Gst.Buffer.new_wrapped(self.frames[self.pos % len(self.frames)])
        self.pos += 1
        self.src.emit("push-buffer", buf)
        return True


def main():
    port, path, fps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    Gst.init(None)
    feed = Feed(read_frames(path), fps)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
    )
    factory.set_shared(True)
    factory.connect("media-configure", lambda f, media: feed.attach(media.get_element().get_by_name("src")))
    server.get_mount_points().add_factory("/1", factory)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
