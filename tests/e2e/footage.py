"""The footage check after a restart: what the record index says and what the
recording disks hold agree.

For each disk named (its folder under "/board/disks"), rec.log and disk.log
of its first partition are read with test_record_index's readers and the
recordings of its partitions 2-4 are looked at:
- every valid slot has its file; a finished slot's file is a closed kif
  recording (its info block written, no companion index file beside it)
  whose size is the slot's, and whose end time covers its video (end at or
  after start + samples x scale / rate, less a second for the rounding of
  the start and, as the manager ends a slot a moment before the writer has
  written the file's last frames (longer on a loaded machine), two seconds
  of real time on the recorder's clock: 2 x `time_scale` seconds);
- a slot that is not finished is one that disk.log lists as being written;
- every recording file is named by a valid slot, but for the prerecord
  files that disk.log lists as open (they join the index only when a
  recording adopts them);
- a companion index file lies only beside a file being written;
- closed recordings the caller saw before a cut (closed_recordings) are
  still there byte for byte.

File names are taken as info2name makes them in UTC: the recorder under
test runs with TZ=UTC, as RecordCase starts it.

check() polls until the disks agree, for the moment of a file change (the
manager finishes a slot an instant before the writer has closed its file)
and of a prerecord rotation; a disagreement that lasts fails with the list
of them."""

import hashlib
import os
import re
import struct
import time

from test_record_index import DiskLog, RecLog, rec_name

VALID, FINISHED = 0x01, 0x10
PRERECORD = 4
RECORDING = re.compile(r"^\d{16}\.kif$")
COMPANION = re.compile(r"^(\d{16}\.kif)0[0-3]$")
KIF_HEAD = 36 + 4 * 204  # magic, info block and the stream table


def disk_dir(root, disk):
    return root.path("/board/disks/%s" % disk)


def part_dir(root, disk, partition):
    """The folder of a disk's partition 0-3 (as locations number them)."""
    return os.path.join(disk_dir(root, disk), "part%d" % (partition + 1))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def kif_head(path):
    """(closed, (video samples, rate, scale) or None) of a recording: closed
    when its info block is written; its video stream's counts as a closed
    stream's entry holds them. None when the file is not a kif recording."""
    with open(path, "rb") as f:
        head = f.read(KIF_HEAD)
    if len(head) < KIF_HEAD or head[:4] != b"KIFF" or struct.unpack_from("<I", head, 4)[0] != 28:
        return None
    for n in range(4):
        entry = 36 + 204 * n
        kind = struct.unpack_from("<I", head, entry)[0]
        rate, scale = struct.unpack_from("<II", head, entry + 20)
        if kind == 2 and rate and scale:
            return any(head[8:36]), (struct.unpack_from("<I", head, entry + 188)[0], rate, scale)
    return any(head[8:36]), None


def kif_facts(path):
    """(closed, video seconds) of a recording: closed when its info block is
    written; the seconds from a closed video stream's sample count, rate and
    scale (None without one). None when the file is not a kif recording."""
    head = kif_head(path)
    if head is None:
        return None
    closed, video = head
    return closed, (video[0] * video[2] // video[1] if video else None)


def video_samples(path):
    """The video samples of a closed recording (0 without a video stream or
    for a file that is no recording)."""
    head = kif_head(path)
    return head[1][0] if head and head[1] else 0


def index_of(root, disk):
    """(valid slots by id, open slot ids, prerecord file names, receiving) of a
    disk's index files; None when the disk holds no rec.log."""
    rl_path = os.path.join(part_dir(root, disk, 0), "rec.log")
    if not os.path.exists(rl_path):
        return None
    rl = RecLog(rl_path)
    slots = {}
    for i in range((len(rl.data) - 64) // 64 + 1):
        s = rl.slot(i)
        if s["flags"] & VALID:
            slots[i] = s
    open_ids, prerecord = set(), set()
    try:
        dl = DiskLog(os.path.join(part_dir(root, disk, 0), "disk.log"))
    except (FileNotFoundError, AssertionError):  # missing, or being written afresh
        return slots, open_ids, prerecord
    if dl.data[0] == 0:  # the disk receiving recordings lists its open files
        for ch in range(8):
            for t in range(5):
                if not dl.open_flag(ch, t):
                    continue
                sid, _, start, _, channel, _, _, location, name_time = dl.slot_copy(ch, t)
                if t == PRERECORD:
                    # The current prerecord file and the one before it.
                    prerecord |= {(location & 15, rec_name(channel, t)) for t in (name_time, start)}
                else:
                    open_ids.add(sid)
    return slots, open_ids, prerecord


def recording_files(root, disk):
    """{(partition, name): path} of the recordings on partitions 1-3, and the
    companion files {(partition, recording name): [paths]}."""
    files, companions = {}, {}
    for p in (1, 2, 3):
        d = part_dir(root, disk, p)
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            if RECORDING.match(name):
                files[(p, name)] = os.path.join(d, name)
            m = COMPANION.match(name)
            if m:
                companions.setdefault((p, m.group(1)), []).append(os.path.join(d, name))
    return files, companions


def closed_recordings(root, disks=("sda",)):
    """{path: sha256} of every finished recording that is closed on its disk:
    what a test saw before a cut, to hand to check()."""
    out = {}
    for disk in disks:
        index = index_of(root, disk)
        if index is None:
            continue
        files, companions = recording_files(root, disk)
        for s in index[0].values():
            key = (s["location"] & 15, rec_name(s["channel"], s["name_time"]))
            path = files.get(key)
            if not s["flags"] & FINISHED or path is None or key in companions:
                continue
            facts = kif_facts(path)
            if facts and facts[0] and os.path.getsize(path) == s["size"]:
                out[path] = digest(path)
    return out


def problems(root, disks=("sda",), closed=None, time_scale=1):
    """Every way the index and the files of the disks disagree (empty when
    they agree). `time_scale`: the recorder's KIV_TIME_SCALE."""
    out = []
    slack = 1 + 2 * time_scale
    for disk in disks:
        index = index_of(root, disk)
        files, companions = recording_files(root, disk)
        slots, open_ids, prerecord = index if index is not None else ({}, set(), set())
        named, writing = set(), set()
        for sid, s in sorted(slots.items()):
            part = s["location"] & 15
            key = (part, rec_name(s["channel"], s["name_time"]))
            what = "%s slot %d (%s on partition %d)" % (disk, sid, key[1], part)
            if part not in (1, 2, 3):
                out.append("%s: no recording partition" % what)
                continue
            named.add(key)
            if not s["flags"] & FINISHED:
                if sid in open_ids:
                    writing.add(key)
                else:
                    out.append("%s: not finished and not being written" % what)
                continue
            path = files.get(key)
            if path is None:
                out.append("%s: its file is missing" % what)
                continue
            if key in companions:
                out.append("%s: finished, yet its companion files are there: %s"
                           % (what, ", ".join(os.path.basename(c) for c in companions[key])))
            try:
                size = os.path.getsize(path)
                facts = kif_facts(path)
            except FileNotFoundError:
                out.append("%s: its file went away" % what)
                continue
            if size != s["size"]:
                out.append("%s: the index says %d bytes, the file has %d" % (what, s["size"], size))
            if facts is None:
                out.append("%s: not a kif recording" % what)
                continue
            closed_file, seconds = facts
            if not closed_file:
                out.append("%s: finished, yet the file was never closed" % what)
            if s["end"] < s["start"]:
                out.append("%s: ends (%d) before it starts (%d)" % (what, s["end"], s["start"]))
            elif seconds is not None and s["end"] - s["start"] < seconds - slack:
                out.append("%s: ends %d s after its start, its video lasts %d s" % (what, s["end"] - s["start"],
                                                                                     seconds))
        for key in sorted(set(files) - named - prerecord):
            out.append("%s: %s on partition %d is in no slot" % (disk, key[1], key[0]))
        for key in sorted(set(companions) - writing - prerecord):
            out.append("%s: companion files of %s on partition %d, which is not being written"
                       % (disk, key[1], key[0]))
    for path, want in sorted((closed or {}).items()):
        if not os.path.exists(path):
            out.append("%s, closed before, is gone" % path)
        elif digest(path) != want:
            out.append("%s, closed before, has changed" % path)
    return out


def check(root, disks=("sda",), closed=None, timeout=30, time_scale=1):
    """Waits until the index and the files of the disks agree (a file change
    or a prerecord rotation under way passes within moments); fails with
    what still disagrees after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        found = problems(root, disks, closed, time_scale)
        if not found:
            return
        if time.monotonic() > deadline:
            raise AssertionError("the record index and the recordings disagree:\n  " + "\n  ".join(found))
        time.sleep(0.3)
