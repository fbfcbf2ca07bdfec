"""The tree reads as layers: no include runs from a lower layer into a
higher one, and the subsystems side by side (media, local, net) include
none of each other outside their tests. The socket helpers
(recorder/net/net_src) are a leaf library below core that the platform's
servers may include. The menu program's window system (platform/winsys)
stands above the board, whose screen writer it uses; the menu program
stands above it in three layers of its own: its core (menu/core: drivers,
controls, languages, start and link, live view), its screens (menu/screens)
and the program's composition (menu/main). The recorder's layers and the
menu include none of each other. The frame stores with the encoder driver calls and
the broker's records they share (recorder/media/frame_store, enc_drv,
enc_msg) are a library below media, local and net: the capture fills the
stores, the recording, the live data and the RTSP server read them. The
viewer (viewer/, on platform/mobile) is a program of its own with its own
include roots and is not looked at here.

Usage: layers.py SOURCE_DIR (exit status 1 and one line per include that
breaks the rule)."""

import os
import re
import sys

# Where a file lives (longest prefix first) and where an included header
# lives (by its include path), with the layer of each; lowest first.
FOLDERS = [
    ("protocol/", "protocol", 0),
    ("platform/base/", "base", 1),
    ("recorder/net/net_src/", "net_src", 2),
    ("platform/shell/", "shell", 2),
    ("platform/board/", "board", 3),
    ("platform/mobile/", "mobile", 3),
    ("platform/winsys/", "winsys", 3.5),
    ("menu/core/", "menu core", 3.75),
    ("menu/screens/", "menu screens", 3.8),
    ("menu/main/", "menu main", 3.85),
    ("platform/tools_server/", "tools_server", 4),
    ("recorder/core/", "core", 5),
    ("recorder/media/frame_store.", "frames", 5.5),
    ("recorder/media/enc_drv.", "frames", 5.5),
    ("recorder/media/enc_msg.", "frames", 5.5),
    ("recorder/media/", "media", 6),
    ("recorder/local/", "local", 6),
    ("recorder/net/", "net", 6),
    ("recorder/main/", "main", 7),
    ("recorder/", "programs", 8),
    ("tools/", "programs", 8),
    ("tests/", "programs", 8),
]
HEADERS = [
    ("protocol/", "protocol", 0),
    ("base/", "base", 1),
    ("net/net_src/", "net_src", 2),
    ("shell/", "shell", 2),
    ("board/", "board", 3),
    ("mobile/", "mobile", 3),
    ("winsys/", "winsys", 3.5),
    ("menu/core/", "menu core", 3.75),
    ("menu/screens/", "menu screens", 3.8),
    ("menu/main/", "menu main", 3.85),
    ("tools_server/", "tools_server", 4),
    ("core/", "core", 5),
    ("media/frame_store.h", "frames", 5.5),
    ("media/enc_drv.h", "frames", 5.5),
    ("media/enc_msg.h", "frames", 5.5),
    ("media/", "media", 6),
    ("local/", "local", 6),
    ("net/", "net", 6),
    ("main/", "main", 7),
]
SIDE_BY_SIDE = {"media", "local", "net"}
RECORDER = {"core", "frames", "media", "local", "net", "main"}
MENU = {"menu core", "menu screens", "menu main"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path, table):
    for prefix, name, rank in table:
        if path.startswith(prefix):
            return name, rank
    return None


def check(root):
    faults = []
    for top in ("protocol", "platform", "recorder", "menu", "tools", "tests"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, f), root)
                own = layer_of(path, FOLDERS)
                if own is None:
                    continue
                is_test = "/tests/" in path or "/bench/" in path
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as src:
                    for n, line in enumerate(src, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        inc = layer_of(m.group(1), HEADERS)
                        if inc is None:
                            continue  # a header beside the file
                        if inc[0] in MENU and own[0] in RECORDER:
                            faults.append(f"{path}:{n}: {own[0]} of the recorder includes {m.group(1)} of the menu")
                        elif inc[1] > own[1]:
                            faults.append(f"{path}:{n}: {own[0]} includes {m.group(1)} of the higher layer {inc[0]}")
                        elif (inc[0] != own[0] and own[0] in SIDE_BY_SIDE and inc[0] in SIDE_BY_SIDE
                              and not is_test):
                            faults.append(f"{path}:{n}: {own[0]} includes {m.group(1)} of {inc[0]}, which stands beside it")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check(os.path.abspath(root))
    for f in faults:
        print(f)
    print(f"{len(faults)} includes against the layers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
