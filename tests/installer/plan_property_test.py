# plan_property_test.py: random installations checked against a placement model of this file's
# own, written from the layout rules (docs/packages.md, docs/nand.md), not from the installer.
#
# Each case draws a package as a package builder meets them (NOR or NAND; plain, LZMA-alone or
# fetched by URL; GNU or pax headers; new installation or upgrade; images growing, shrinking
# or missing; members of odd sizes, partial yaffs2 records, members stored twice, names that
# contain one another; image members that are hard or symbolic links, sparse, or of 4 GiB
# and more (holes of the package file); names past 100 bytes, with spaces, quotes, a leading
# "-", "[", "?", "*" or "\" beside the members a shell pattern of them would match;
# sizeBytesMin texts that are not numbers or reach 2^31,
# 2^32 - 1, 2^32 or the device's size) over an earlier flash state (a pristine player, one
# the test wrote directly in the on-flash format, or one left by an earlier real installation)
# (NAND runs also start from the package copy an earlier run left, fwsetup -n) and asks the
# model whether the run must be refused and where every image goes. fwsetup's
# exit status must agree; a refused run leaves the flash (and the NAND spare areas) byte for
# byte as it was; a completed run changes nothing outside the extents the model plans, keeps
# what an upgrade keeps, holds the members' bytes in their places, and its table, read back
# with tools/nor-layout or tools/nand-layout, is the model's. Where both are sound, the model
# takes either verdict: a member stored twice (refused, or one copy written whole), a yaffs2
# image that is not whole 2112-byte records, a broken sizeBytesMin of an image the run does not
# use, and how much past a package copy a -n run guards.
#
# Besides the drawn cases, every run installs directed rows at the boundaries of the layout:
# on NOR an image that ends exactly at the reserved area and one a byte past it, a fresh
# jffs2 image whose sizeBytesMin is an exact multiple of the erase size with the squashfs
# image ending exactly on the video image; on NAND a user partition that fills exactly the
# room between the raw images and etc and one a block larger, and yaffs2 images a page larger
# than the partitions their sizeBytesMin alone would give; and on both an image member that
# tar cannot give whole.
#
# PLAYER_PLAN_SEED=N repeats a run (every failure prints the seed and the case), and
# PLAYER_PLAN_CASES=N sets the number of cases of each flash kind (CI runs a few; run more by
# hand, e.g. PLAYER_PLAN_CASES=200); PLAYER_PLAN_ONLY=I runs only case I of the seed's
# sequence. PLAYER_BIN names the built programs.
import functools
import http.server
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback
import unittest
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
BIN = os.environ.get("PLAYER_BIN", "")
SEED = int(os.environ.get("PLAYER_PLAN_SEED") or random.SystemRandom().randrange(1 << 32))
CASES = int(os.environ.get("PLAYER_PLAN_CASES") or 6)
ONLY = int(os.environ["PLAYER_PLAN_ONLY"]) if os.environ.get("PLAYER_PLAN_ONLY") else None
FAILED = 256 - 22
K, M = 1 << 10, 1 << 20


def run(argv, **kwargs):
    # No time bound: the command must finish (ctest's time-out of the test guards a hang).
    return sanitizers.check(subprocess.run(argv, capture_output=True, **kwargs))


def round_up(x, e):
    return 0 if x == 0 else (x + e - 1) // e * e


def size_text_value(text):
    """What a sizeBytesMin text means: a number (decimal, 0x hexadecimal, leading-0 octal),
    None for a missing or empty text, "bad" for anything that is not wholly a 32-bit number."""
    if text is None or text == "":
        return None
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        v = int(text, 16)
    elif re.fullmatch(r"0[0-7]*", text):
        v = int(text, 8)
    elif re.fullmatch(r"[1-9][0-9]*", text):
        v = int(text)
    else:
        return "bad"
    return v if v <= 0xFFFFFFFF else "bad"


class Refused(Exception):
    """The model's verdict: the package cannot be installed on this flash."""


def data_size(data):
    """The size of a member: its bytes, or the host file it is made of."""
    return len(data) if isinstance(data, bytes) else os.path.getsize(data)


def overlaps(a, b):
    return a[0] < b[0] + b[1] and b[0] < a[0] + a[1]


def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# Packages: members as files of the test's own random bytes, so every copy is known.

class Kind(tuple):
    """A member that is no plain file: ("hard", target), ("sym", target), ("sparse", size) or
    ("hole", size), a run of zero bytes left as a hole of the package file."""


class Package:
    def __init__(self):
        self.members = []   # (name, bytes, a host file, a Kind, or None for a folder), in archive order
        self.xml = ""
        self.lzma = False
        self.pax = False

    def add(self, name, data):
        self.members.append((name, data))

    def occurrences(self, name):
        return [d for n, d in self.members if n == name and d is not None]

    def build(self, path, work):
        args = [os.path.join(TOOLS, "mkpackage"), "-o", path] + (["--lzma"] if self.lzma else []) + \
            (["--pax"] if self.pax else []) + ["--", "configuration.xml:=" + self.xml]
        for i, (name, data) in enumerate(self.members):
            if data is None:
                args.append(name + "/")
            elif isinstance(data, Kind):
                args.append(name + {"hard": "=>", "sym": "->", "sparse": "~", "hole": "%"}[data[0]] + str(data[1]))
            elif isinstance(data, str):  # a file on the host
                args.append("%s=%s" % (name, data))
            else:
                f = os.path.join(work, "m%d" % i)
                with open(f, "wb") as out:
                    out.write(data)
                args.append("%s=%s" % (name, f))
        r = run(args)
        assert r.returncode == 0, r.stderr.decode()
        return os.path.getsize(path)


def grown(rnd, old_length):
    """Half the time, when the flash holds an earlier image of the kind: a size near it, grown
    (up to twice) or shrunk (down to half); else 0."""
    if not old_length or rnd.random() < 0.5 or old_length > 0xFFFFFF:
        return 0
    return max(1, old_length + rnd.randrange(-(old_length // 2), old_length + 1))


def image_xml(kind, name, body="", attrs=""):
    return '<image type="%s"%s>%s%s</image>' % (kind, attrs, "" if name is None else
                                                "<fileName>%s</fileName>" % escape(name), body)


# Names as package builders write them: odd characters tar must not read as patterns, escapes
# or options, and names past the 100 bytes of a plain tar header.
ODD_NAMES = ["%s[1]%s", "%s?%s", "%s*%s", "%s\\%s", "%s '%s", '%s "q"%s', "-%s%s", "%s %s", "-%s[%s"]


def odd_name(rnd, base, long_ok=True, limit=200):
    """base, or half the time a name of the same stem with characters a shell pattern, tar's
    unquoting or its option parser would misread, sometimes longer than 100 bytes (mostly
    shorter than limit, now and then a few bytes past it)."""
    if rnd.random() < 0.5:
        return base
    stem, dot, ext = base.rpartition(".")
    name = rnd.choice(ODD_NAMES) % (stem, dot + ext)
    if long_ok and rnd.random() < 0.3:
        room = limit - len(name.encode()) - 1
        name = "d" * rnd.randrange(min(80, room - 1), room + (3 if rnd.random() < 0.2 else 0)) + "/" + name
    return name


def decoy(name):
    """A member name that the pattern in name would match (or that tar would unquote it to),
    added beside it: an installer that matches patterns or unquotes picks the wrong one."""
    for pattern, plain in (("[1]", "1"), ("?", "X"), ("*", "Y"), ("\\", "")):
        if pattern in name:
            return name.replace(pattern, plain, 1)
    return None


def odd_kind(rnd, name, target):
    """An image member that tar cannot give whole under its name (a sparse one only where the
    name fits the 100 bytes of a GNU sparse header, as mkpackage writes them)."""
    kinds = [("hard", target), ("sym", target.rpartition("/")[2])]
    if len(name.encode()) <= 100:
        kinds.append(("sparse", rnd.choice([0x50000, 3000, (4 << 30) + 1024])))
    return Kind(rnd.choice(kinds))


def info_xml():
    return "<info><company>Z</company><version>0.0.1</version></info>"


# ---------------------------------------------------------------------------------------------
# The player

class Player:
    def __init__(self, state, options):
        self.state, self.options = state, options

    @property
    def flash_path(self):
        return os.path.join(self.state, "flash", "0")

    @property
    def oob_path(self):
        return os.path.join(self.state, "root", "sim", "mtd", "0.oob")

    def run(self, command):
        argv = [os.path.join(TOOLS, "player-sandbox"), "--state", self.state, "--bin", BIN] + self.options + ["--"]
        return run(argv + command, env=dict(os.environ, FWSETUP_WAIT_SCALE="100"))

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def oob(self):
        try:
            with open(self.oob_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def write_flash(self, data):
        with open(self.flash_path, "wb") as f:
            f.write(data)

    def install(self, package_path, options=(), case=None):
        """Installs the package at package_path (inside the player), as a file, or by URL from a
        server of the test's own when the case says so; with -z for an LZMA package."""
        options = list(options) + (["-z", "tarlzma"] if case is not None and case.pkg.lzma else [])
        if case is None or getattr(case, "source", "file") != "url":
            return self.run(["fwsetup"] + options + [package_path])
        folder = os.path.join(self.state, "root" + os.path.dirname(package_path))
        with PackageServer(folder) as url:
            return self.run(["fwsetup"] + options + [url + "/" + os.path.basename(package_path)])


class PackageServer:
    """An HTTP server on a free loopback port serving one folder, for wget, while in use."""

    def __init__(self, folder):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def unchanged_outside(before, after, allowed):
    """The first offset outside the allowed extents at which the two differ, or None."""
    if len(before) != len(after):
        return "length %d became %d" % (len(before), len(after))
    spans = sorted((o, o + n) for o, n in allowed if n > 0)
    at = 0
    for start, end in spans + [(len(before), len(before))]:
        if at < start and before[at:start] != after[at:start]:
            for i in range(at, start):
                if before[i] != after[i]:
                    return "0x%x" % i
        at = max(at, end)
    return None


# ---------------------------------------------------------------------------------------------
# NOR

NOR_SIZE, NOR_ERASE = 8 * M, 64 * K
NOR_TABLE_END = 0x120
NOR_SIGNATURE = NOR_SIZE - 0x100100
NOR_PARAMS = NOR_SIZE - 0x800
NOR_RAW = [("linuxKernel", "vmlinux.bin", 0, 2, 0x80100000), ("audioKernel", "audio.bin", 1, 3, 0x81000000),
           ("videoKernel", "video.bin", 2, 4, 0x81800000)]
NOR_TYPES = {0: "empty", 1: "reserved", 2: "kernel", 3: "audio", 4: "video", 5: "jffs2", 6: "squashfs"}


def odd_size_text(rnd, usual, device):
    """A sizeBytesMin text: mostly a usual one, sometimes one at 2^31, 2^32 - 1, 2^32 or the
    device's size, or one that is not wholly a number."""
    if rnd.random() < 0.8:
        return rnd.choice(usual)
    return rnd.choice(["2147483648", "0xffffffff", "4294967296", "0x100000000", "4M", "1e6", "abc", "0x", "-1",
                       "08"] + device)


def nor_reserve(params):
    start = int.from_bytes(params[0x3c:0x40], "little")
    length = int.from_bytes(params[0x40:0x44], "little")
    flash_start = 0xBFD00000 - NOR_SIZE
    if start and length:
        if start < flash_start or start + length > 0xBFC00000:
            raise Refused("rescue image outside the flash")
        reserve = 0xBFD00000 - start
    else:
        reserve = 0x120000
    return round_up(reserve, NOR_ERASE)


def nor_entries(flash):
    entries = []
    for slot in range(8):
        e = flash[32 + 32 * slot:64 + 32 * slot]
        words = [int.from_bytes(e[at:at + 4], "big") for at in range(2, 26, 4)]
        entries.append({"type": e[0], "version": words[0], "target": words[1], "offset": words[2],
                        "length": words[3], "paddings": words[4], "checksum": words[5]})
    return entries


class NorCase:
    """One drawn NOR installation: the package's configuration and members, the run's options."""
    lenient = False  # set by the model when a refusal and an installation are both sound

    def __init__(self, rnd, upgrade_state, old=None):
        self.rnd = rnd
        self.pkg = Package()
        self.images = {}   # slot -> (member name, version)
        self.options = []
        self.jffs2 = False
        self.jffs2_min = None
        self.describe = []
        upgrade = upgrade_state and rnd.random() < 0.7
        if upgrade:
            self.options = ["-o", "UPGR____"]
        self.upgrade_option = upgrade
        self.source = rnd.choices(["file", "lzma", "url"], [70, 15, 15])[0]
        self.pkg.lzma = self.source == "lzma" or (self.source == "url" and rnd.random() < 0.3)
        self.pkg.pax = rnd.random() < 0.25
        self.squash_name = odd_name(rnd, "squashfs.img")
        self.jffs2_name = odd_name(rnd, "jffs2.tar.bz2", False)
        xml = ""
        members = []
        for kind, name, slot, _, target in NOR_RAW:
            what = rnd.choices(["absent", "present", "missing", "no name"], [25, 65, 5, 5])[0]
            if what == "absent":
                continue
            name = odd_name(rnd, name)
            version = rnd.choice(["", "1", "0x3f", "a0"])
            body = "<targetAddress>%x</targetAddress>" % target + ("<version>%s</version>" % version if version else "")
            xml += image_xml(kind, None if what == "no name" else name, body)
            self.describe.append("%s %s" % (name, what))
            if what in ("present", "missing"):
                self.images[slot] = (name, int(version, 16) if version else 0)
            if what == "present":
                size = grown(rnd, old[slot]["length"] if old else 0) or self.size(rnd)
                members.append((name, rnd.randbytes(size)))
                self.describe[-1] += " %d" % size
        if rnd.random() < 0.7 and not upgrade or rnd.random() < 0.2:
            self.jffs2 = True
            self.jffs2_min = odd_size_text(rnd, [None, "0x60000", "393216", "01400000", "0x10000", "0", "0x200000"],
                                           [str(NOR_SIZE)])
            body = "" if self.jffs2_min is None else "<sizeBytesMin>%s</sizeBytesMin>" % self.jffs2_min
            xml += image_xml("jffs2", self.jffs2_name, body)
            members.append((self.jffs2_name, "JFFS2"))
            members.append(("mkfs.jffs2", "/usr/sbin/mkfs.jffs2"))
            self.describe.append("jffs2 sizeBytesMin %s" % self.jffs2_min)
        if rnd.random() < 0.6:
            size = grown(rnd, old[3]["length"] if old else 0) or self.size(rnd)
            xml += image_xml("squash", self.squash_name)
            members.append((self.squash_name, rnd.randbytes(size)))
            self.images[3] = (self.squash_name, 0)
            self.describe.append("squashfs %d" % size)
        # Members stored twice, and names that contain a wanted one.
        raw = [m for m in members if not isinstance(m[1], str)]
        if raw and rnd.random() < 0.15:
            name, data = rnd.choice(raw)
            members.insert(rnd.randrange(len(members) + 1), (name, rnd.randbytes(len(data) + rnd.randrange(1, 5000))))
            self.describe.append("%s stored twice" % name)
        if raw and rnd.random() < 0.15:
            name, _ = rnd.choice(raw)
            members.insert(0, (name + ".sig", rnd.randbytes(rnd.randrange(1, 3000))))
            self.describe.append("%s.sig first" % name)
        add_odd_members(rnd, members, raw, self.describe)
        self.describe.append("%s package%s" % (self.source, " (LZMA, pax)" if self.pkg.lzma and self.pkg.pax else
                                               " (LZMA)" if self.pkg.lzma else " (pax)" if self.pkg.pax else ""))
        self.pkg.xml = "<packageFile>%s<package><flash>%s</flash></package></packageFile>" % (info_xml(), xml)
        for name, data in members:
            self.pkg.add(name, data)

    @staticmethod
    def size(rnd):
        limit = NOR_SIZE - 0x120000 - NOR_TABLE_END
        if rnd.random() < 0.12:
            return rnd.choice([rnd.randrange(1, limit), limit, limit + 1, NOR_SIZE])
        return rnd.choice([rnd.randrange(1, 200 * K), rnd.randrange(1, 200 * K), rnd.randrange(200 * K, 1500 * K)])


def add_odd_members(rnd, members, raw, describe):
    """The decoys of odd names (members a pattern of the name would match), and now and then an
    image member turned into one tar cannot give whole: a link, a sparse member."""
    for name, _ in list(raw):
        other = decoy(name)
        if other and all(n != other for n, _ in members):
            members.insert(rnd.randrange(len(members) + 1), (other, rnd.randbytes(rnd.randrange(1, 5000))))
            describe.append("decoy %r" % other)
    if raw and rnd.random() < 0.15:
        name, _ = rnd.choice(raw)
        at = next(i for i, (n, _) in enumerate(members) if n == name)
        target = name + ".real"
        members.insert(at, (target, rnd.randbytes(rnd.randrange(1, 5000))))
        members[at + 1] = (name, odd_kind(rnd, name, target))
        describe.append("%s is %s" % (name, members[at + 1][1]))


def member_of(case, name, choice):
    """The bytes an image takes from the package, or the model's refusal."""
    copies = case.pkg.occurrences(name)
    if not copies:
        raise Refused("%s not in the package" % name)
    data = copies[choice]
    if isinstance(data, Kind):
        # The installation takes the first copy: a member stored twice is refused anyway.
        raise Refused("%s is %s" % (name, data))
    return data


def nor_model(case, flash, choice):
    """The expected outcome of case on flash: (entries of the new table, planned extents,
    kept extents). choice picks the copy of a member stored twice (0 first, -1 last).
    Raises Refused."""
    reserved = nor_reserve(flash[NOR_PARAMS:NOR_PARAMS + 0x88])
    limit = NOR_SIZE - reserved
    upgrade = case.upgrade_option or flash[NOR_SIGNATURE:NOR_SIGNATURE + 8] == b"UPGR____"
    old = nor_entries(flash)
    entries = [dict(e) for e in old] if upgrade else [
        {"type": 0, "version": 0, "target": 0, "offset": 0, "length": 0, "paddings": 0, "checksum": 0}
        for _ in range(8)]
    written = {}

    def member(name):
        return member_of(case, name, choice)

    for _, name, slot, typ, target in NOR_RAW:
        if slot not in case.images:
            continue
        data = member(case.images[slot][0])
        prev = entries[slot - 1] if slot else None
        offset = NOR_TABLE_END if slot == 0 else prev["offset"] + prev["length"]
        entries[slot] = {"type": typ, "version": case.images[slot][1], "target": target, "offset": offset,
                         "length": len(data), "paddings": len(data), "checksum": byte_sum(data)}
        written[slot] = data
    if case.jffs2 and size_text_value(case.jffs2_min) == "bad":
        if not upgrade:
            raise Refused("sizeBytesMin %s" % case.jffs2_min)
        case.lenient = True  # an upgrade does not build the jffs2 image: refusing is a choice
    if case.jffs2:
        if not upgrade:
            value = size_text_value(case.jffs2_min)
            sectors = max(6, (value + NOR_ERASE - 1) // NOR_ERASE if value else 6)
            size = sectors * NOR_ERASE
            if size > limit:
                raise Refused("jffs2 larger than the flash")
            entries[4] = {"type": 5, "version": 0, "target": None, "offset": limit - size, "length": size,
                          "paddings": size, "checksum": None}
            written[4] = None
    if 3 in case.images:
        data = member(case.images[3][0])
        below = entries[4]["offset"]
        if len(data) > below:
            raise Refused("squashfs below 0")
        entries[3] = {"type": 6, "version": 0, "target": old[3]["target"] if upgrade else 0,
                      "offset": below - len(data), "length": len(data), "paddings": len(data),
                      "checksum": byte_sum(data)}
        written[3] = data
    entries[5] = {"type": 1, "version": 0, "target": 0, "offset": limit, "length": reserved, "paddings": reserved,
                  "checksum": 0}
    # Checked whole: every image of the new table inside [table end, reserved area), none over another.
    kept = [(e["offset"], e["length"]) for s, e in enumerate(entries[:5]) if s not in written and e["length"]]
    if upgrade:  # entries 6 and 7 stay byte for byte, and so the images they describe
        kept += [(e["offset"], e["length"]) for e in entries[6:] if e["length"]]
    planned = [(entries[s]["offset"], entries[s]["length"]) for s in written if entries[s]["length"]]
    for i, (o, n) in enumerate(planned):
        if o < NOR_TABLE_END or o + n > limit:
            raise Refused("an image at 0x%x+0x%x outside the image area" % (o, n))
        for other in planned[i + 1:] + kept:
            if overlaps((o, n), other):
                raise Refused("images at 0x%x and 0x%x overlap" % (o, other[0]))
    return entries, written, planned, kept


def nor_layout(path):
    r = run([os.path.join(TOOLS, "nor-layout"), path])
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    header = dict(re.findall(r"^(table magic|table checksum|signature)\s+(.*)$", text, re.M))
    slots = []
    for line in text.splitlines():
        m = re.match(r"^\s*(\d) (\S+)\s+(.*)$", line)
        if m:
            words = [int(w, 16) for w in m.group(3).split()]
            slots.append({"type": m.group(2), "version": words[0], "target": words[1], "offset": words[2],
                          "length": words[3], "paddings": words[4], "checksum": words[5]})
    return header, slots, text


# ---------------------------------------------------------------------------------------------
# NAND

NAND_SIZE, NAND_ERASE, PAGE, SPARE, RECORD = 64 * M, 128 * K, 2048, 64, 2112
NAND_TABLE = 0x1000000
NAND_RESERVED = ((NAND_SIZE // 100) * 5 & ~(NAND_ERASE - 1)) + NAND_ERASE
NAND_RAW = [("linuxKernel", "package2/vmlinux.bin", 2, 0x80100000), ("audioKernel", "package2/audio.bin", 3, 0x81000000),
            ("videoKernel", "package2/video.bin", 4, 0x81800000), ("audioFile", "package2/sound.bin", 10, 0x82000000),
            ("videoFile", "package2/movie.bin", 11, 0x83000000)]
ETC, RESOURCE, ROOT = "/usr/local/etc", "/usr/local/Resource", "/"
NAND_TYPES = {"reserved": 0, "kernel": 2, "audio": 3, "video": 4, "squashfs": 6, "yaffs2": 9, "audio file": 10,
              "video file": 11}


def nround(x):
    return round_up(x, NAND_ERASE)


def data_bytes(x):
    return x // RECORD * PAGE


class NandCase:
    lenient = False  # set by the model when a refusal and an installation are both sound
    from_copy = None  # the offset of the package copy that a run with -n reads

    def __init__(self, rnd, upgrade_state, old=None):
        self.pkg = Package()
        self.describe = []
        self.raw = {}        # type -> (name, version)
        self.fs = {}         # mount point -> dict(kind, name, min, hash)
        self.user = None     # sizeBytesMin text of the user partition ("" missing)
        self.options = ["-o", "UPGR____"] if upgrade_state and rnd.random() < 0.8 else []
        self.where = rnd.choice(["/tmp/pk/install.img", "/tmp/pk/install.img", "/tmp/usbmounts/sda1/install.img"])
        self.partial = False
        self.source = rnd.choices(["file", "lzma", "url"], [70, 15, 15])[0]
        self.pkg.lzma = self.source == "lzma" or (self.source == "url" and rnd.random() < 0.3)
        self.pkg.pax = rnd.random() < 0.25
        xml = ""
        members = [("nandwrite", "TOOL:nandwrite"), ("flash_erase", "TOOL:flash_erase"),
                   ("mkyaffs2image", "TOOL:mkyaffs2image"), ("fwsetup", rnd.randbytes(4 * K)), ("package2", None)]
        for kind, name, typ, target in NAND_RAW:
            p = [40, 55, 0, 0] if typ in (10, 11) else [15, 75, 5, 5] if typ != 4 else [0, 90, 5, 5]
            what = rnd.choices(["absent", "present", "missing", "no name"], p)[0]
            if what == "absent":
                continue
            name = nand_name(rnd, name)
            version = rnd.choice(["", "12", "0x3"])
            body = "<targetAddress>0x%x</targetAddress>" % target + ("<version>%s</version>" % version if version else "")
            xml += image_xml(kind, None if what == "no name" else name, body)
            self.describe.append("%s %s" % (name, what))
            if what in ("present", "missing"):
                self.raw[typ] = (name, int(version, 16) if version else 0)
            if what == "present":
                old_length = next((e["length"] for e in old["entries"] if e["type"] == typ), 0) if old else 0
                size = grown(rnd, old_length) or (rnd.randrange(2 * M, 24 * M) if rnd.random() < 0.03 else
                                                  rnd.choice([rnd.randrange(1, 300 * K), rnd.randrange(1, 1200 * K)]))
                members.append((name, rnd.randbytes(size)))
                self.describe[-1] += " %d" % size
        etc = rnd.choices(["image", "tarball", "none"], [55, 35, 10])[0]
        if etc != "none":
            text = self.size_text(rnd)
            name = "package2/etc.yaffs2" if etc == "image" else "package2/etc.tar.bz2"
            self.fs[ETC] = {"kind": "yaffs2", "name": name, "min": text, "hash": False}
            xml += image_xml("yaffs2", name, "<mountPoint>%s</mountPoint>" % ETC + self.min_xml(text))
            members.append((name, self.records(rnd) if etc == "image" else "ETC"))
            self.describe.append("etc %s sizeBytesMin %s" % (etc, text))
        if rnd.random() < 0.6:
            self.user = odd_size_text(rnd, ["0", "0", "0x400000", "", "0x100000", "8388608"], [str(NAND_SIZE)])
            xml += image_xml("yaffs2", None, "<mountPoint>/usr/local/user</mountPoint>" + self.min_xml(self.user),
                             ' userDefined="y"')
            self.describe.append("user sizeBytesMin %r" % self.user)
        for mount, base, chance in ((RESOURCE, "resource", 0.7), (ROOT, "root", 0.9)):
            if rnd.random() > chance:
                continue
            kind = rnd.choice(["yaffs2", "squash"])
            name = nand_name(rnd, "package2/%s.%s" % (base, "yaffs2" if kind == "yaffs2" else "sqfs"))
            text = self.size_text(rnd) if kind == "yaffs2" else None
            hashed = kind == "yaffs2" and mount == ROOT and rnd.random() < 0.5
            self.fs[mount] = {"kind": kind, "name": name, "min": text, "hash": hashed}
            body = "<mountPoint>%s</mountPoint>" % mount + self.min_xml(text) + ("<hashValue>abc</hashValue>" if hashed else "")
            xml += image_xml(kind, name, body)
            data = self.records(rnd) if kind == "yaffs2" else rnd.randbytes(rnd.randrange(1, 1500 * K))
            members.append((name, data))
            self.describe.append("%s %s %s %d sizeBytesMin %s%s" % (mount, kind, name, len(data), text,
                                                                 " hashValue" if hashed else ""))
        files = [m for m in members if m[0].startswith("package2/") and not isinstance(m[1], str)]
        if files and rnd.random() < 0.15:
            name, data = rnd.choice(files)
            members.append((name, rnd.randbytes(len(data) + rnd.randrange(1, 3 * K))))
            self.describe.append("%s stored twice" % name)
        if files and rnd.random() < 0.2:
            name, _ = rnd.choice(files)
            members.insert(5, (name + ".sig", rnd.randbytes(rnd.randrange(1, 2 * K))))
            self.describe.append("%s.sig before it" % name)
        add_odd_members(rnd, members, [m for m in files if m[0] != "package2/etc.yaffs2"], self.describe)
        if files and self.source == "file" and not self.pkg.lzma and rnd.random() < 0.05:
            # A member of 4 GiB and more, a hole of the package file: the walk stops at its header.
            name, _ = rnd.choice(files)
            at = next(i for i, (n, _) in enumerate(members) if n == name)
            members[at] = (name, Kind(("hole", (4 << 30) + rnd.choice([0, 1024]))))
            self.describe.append("%s is %s" % (name, members[at][1]))
        self.describe.append("%s package%s" % (self.source, " (LZMA)" if self.pkg.lzma else "") +
                             (" (pax)" if self.pkg.pax else ""))
        secure = ' secureboot="y"' if rnd.random() < 0.3 else ""
        self.pkg.xml = ("<packageFile>%s<package><flash/></package><package><nand%s>%s</nand></package></packageFile>"
                        % (info_xml(), secure, xml))
        for name, data in members:
            self.pkg.add(name, data)

    def records(self, rnd):
        pages = rnd.choice([rnd.randrange(1, 400), 64 * rnd.randrange(1, 8), rnd.randrange(400, 900)])
        extra = 0
        if rnd.random() < 0.1:
            extra = rnd.randrange(1, RECORD)
            self.partial = True
        return rnd.randbytes(pages * RECORD + extra)

    @staticmethod
    def size_text(rnd):
        return odd_size_text(rnd, [None, None, "0x300000", "0", "0x180001", "2097152", "0x1000000"],
                             [str(NAND_SIZE)])

    @staticmethod
    def min_xml(text):
        return "" if text is None else "<sizeBytesMin>%s</sizeBytesMin>" % text


def nand_name(rnd, name):
    """An odd variant of a package2 member name now and then: under package2/ (the NAND
    installation lists only those), or with a leading "-" before it."""
    odd = "package2/" + odd_name(rnd, name[len("package2/"):], True, 128 - len("package2/"))
    if odd == name and rnd.random() < 0.1:
        odd = "-" + name
    return odd


def nand_list_refusal(case):
    """What the package2 member list cannot hold, as the model says: more than 10 members, a
    path of 128 bytes or more, a member of 4 GiB or more."""
    listed = [(n, d) for n, d in case.pkg.members if "package2" in n and len(n) > len("package2") + 1]
    for i, (name, data) in enumerate(listed):
        if i == 10:
            return "more than 10 package2 members"
        if len(name.encode()) >= 128:
            return "a package2 name of 128 bytes or more"
        if isinstance(data, Kind) and data[0] == "hole":
            return "%s of 4 GiB or more" % name
    return None


def nand_old_table(flash):
    """The old table's partitions and entries. The file systems' entries are the last ones, in
    the partitions' order (raw area 0 counts 3 entries even when an image is missing, so its
    count does not say where they begin)."""
    head = flash[NAND_TABLE:NAND_TABLE + 32]
    size = {1: 32, 0x11: 96, 0x21: 320}.get(head[12])
    count = int.from_bytes(head[24:28], "big") // 48
    if size is None or not 0 < count <= 6:
        return head[0:8], None
    parts, at = [], NAND_TABLE + 32
    for _ in range(count):
        p = flash[at:at + 48]
        parts.append({"type": p[0], "flags": p[1], "length": int.from_bytes(p[2:6], "big"), "count": p[6], "fs": p[7],
                      "mount": p[16:48].rstrip(b"\0").decode("ascii", "replace"), "raw": p})
        at += 48
    entries = []
    for _ in range(int.from_bytes(head[28:32], "big") // size):
        e = flash[at:at + size]
        words = [int.from_bytes(e[o:o + 4], "big") for o in range(2, 26, 4)]
        entries.append({"type": e[0], "flags": e[1], "version": words[0], "target": words[1], "offset": words[2],
                        "length": words[3], "paddings": words[4]})
        at += size
    for i, p in enumerate(parts):
        at = len(entries) - (len(parts) - i)
        p["entry"] = entries[at] if i and 0 <= at < len(entries) else None
    return head[0:8], {"parts": parts, "entries": entries}


def nand_model(case, flash, package_size, choice):
    """Expected (partitions, entries, planned extents, yaffs2 extents, kept extents, copy extent)."""
    E = NAND_ERASE
    H = NAND_SIZE - NAND_RESERVED
    fs = case.fs

    def member(name):
        return member_of(case, name, choice)

    refusal = nand_list_refusal(case)
    if refusal:
        raise Refused(refusal)

    def min_value(text):
        v = size_text_value(text)
        if v == "bad":
            raise Refused("sizeBytesMin %r" % text)
        return v

    def rule(image, size):  # the sizeBytesMin rule, in package bytes
        v = min_value(image["min"])
        return max(12 * E if v is None else v, 12 * E, size)

    def partition_size(mount):  # the size of a file-system partition as the configuration asks it
        image = fs.get(mount)
        if not image:
            return 0
        size = data_size(member(image["name"]))
        if image["kind"] == "squash" and mount != ETC:
            v = min_value(image["min"])
            return nround(max(12 * E if v is None else v, 12 * E, size))
        return nround(rule(image, size))

    for text in [image["min"] for image in fs.values()]:
        min_value(text)
    etc = fs.get(ETC)
    etc_data = member(etc["name"]) if etc else None
    etc_size = nround(rule(etc, data_size(etc_data))) if etc else 0

    magic, old = nand_old_table(flash)
    upgrade = bool(case.options) or magic == b"UPGR____"
    kept_etc = kept_user = None
    if upgrade:
        if old is None:
            raise Refused("no old table to upgrade")
        for p in old["parts"]:
            if p["mount"] == ETC and kept_etc is None:
                kept_etc = p
            elif p["mount"] not in ("/", RESOURCE, ETC, "") and kept_user is None:
                kept_user = p
        old_etc_size = kept_etc["entry"]["paddings"] if kept_etc else 0
        if old_etc_size < etc_size and not kept_user:
            upgrade = False
            kept_etc = None
    if not upgrade:
        kept_etc = kept_user = None
        min_value(case.user)
    elif size_text_value(case.user) == "bad":
        case.lenient = True  # an upgrade does not make the user partition: refusing is a choice

    files_present = [t for t in (10, 11) if t in case.raw]
    # Raw area 0 holds 3 entries and the files; a table may also count only the raw entries stored.
    parts = {0: {"type": 1, "flags": 0x80, "length": NAND_TABLE + E, "count": {3 + len(files_present), len(case.raw)},
                 "fs": 0, "mount": ""},
             5: {"type": 1, "flags": 0x80, "length": NAND_RESERVED, "count": 1, "fs": 0, "mount": ""}}
    entries = {9: {"type": 0, "flags": 0x80, "version": 0, "target": 0, "offset": H, "length": NAND_RESERVED,
                   "paddings": NAND_RESERVED}}
    planned, yaffs, kept, written = [], [], [], {}
    L = NAND_TABLE + E
    last = max([t for t in case.raw]) if case.raw else None
    for slot, (_, name, typ, target) in enumerate(NAND_RAW):
        if typ not in case.raw:
            continue
        data = member(case.raw[typ][0])
        entries[slot] = {"type": typ, "flags": 0x80, "version": case.raw[typ][1], "target": target, "offset": L,
                         "length": len(data), "paddings": nround(len(data))}
        planned.append((L, nround(len(data))))
        written[(L, "raw")] = data
        L += nround(len(data))
        if typ == last and typ >= 4:
            L += 12 * E + etc_size
    parts[0]["length"] = L
    if L > H:
        raise Refused("raw images above the file systems")

    def place(slot, pslot, mount, typ, flags, length, psize, fsize=None):
        nonlocal H
        H -= psize
        if H < L:
            raise Refused("%s does not fit" % mount)
        entries[slot] = {"type": typ, "flags": flags, "version": 0, "target": 0, "offset": H, "length": length,
                         "paddings": psize}
        parts[pslot] = {"type": 2, "flags": 0, "length": psize, "count": 1, "fs": typ, "mount": mount}
        planned.append((H, psize))

    if upgrade:
        for slot, pslot, p in ((8, 4, kept_etc), (7, 3, kept_user)):
            if p:
                e = p["entry"]
                parts[pslot] = {k: p[k] for k in ("type", "flags", "length", "count", "fs", "mount")}
                entries[slot] = {k: e[k] for k in ("type", "flags", "version", "target", "offset", "length", "paddings")}
                kept.append((e["offset"], e["paddings"]))
                H = min(H, e["offset"])
        if not kept_etc:
            raise Refused("an upgrade without an etc partition")
        if L > H:
            raise Refused("raw images above the kept partitions")
    else:
        if not etc:
            raise Refused("no etc image")
        length = len(etc_data) if isinstance(etc_data, bytes) else None
        place(8, 4, ETC, 9, 0, length, etc_size)
        yaffs.append((H, etc_size))
        if isinstance(etc_data, bytes):
            written[(H, "yaffs2")] = etc_data
        if case.user is not None:
            v = min_value(case.user)
            if v is None:
                size = 12 * E
            elif v == 0:
                size = (H - L) - partition_size(ROOT) - partition_size(RESOURCE) - 0x2000000
                if size <= 0:
                    raise Refused("no room for the user partition")
            else:
                size = max(v, 12 * E)
            size = nround(size)
            place(7, 3, "/usr/local/user", 9, 0x80, size, size)
            yaffs.append((H, size))
    for slot, pslot, mount in ((6, 2, RESOURCE), (5, 1, ROOT)):
        image = fs.get(mount)
        if not image:
            continue
        data = member(image["name"])
        if image["kind"] == "squash":
            place(slot, pslot, mount, 6, 0x80, len(data), nround(len(data)))
            written[(H, "raw")] = data
        else:
            v = rule(image, len(data))
            pages = -(-len(data) // RECORD)
            psize = nround(data_bytes(v)) if mount == RESOURCE or image["hash"] else nround(v)
            psize = max(psize, nround(pages * PAGE))
            place(slot, pslot, mount, 9, 0x80, data_bytes(len(data)), psize)
            yaffs.append((H, psize))
            written[(H, "yaffs2")] = data
        if mount == ROOT:
            parts[0]["length"] = H
    copy = None
    if case.from_copy is not None:
        # A run from the package copy in NAND keeps it whole: no image may be written over it.
        reading = (case.from_copy, nround(package_size))
        for extent in planned:
            if overlaps(extent, reading):
                raise Refused("an image at 0x%x over the package copy the run reads" % extent[0])
            # The run cannot know the copy's length before it has read it; a copy is never
            # longer than the etc partition, so guarding that much is sound too, and with no
            # etc image to bound it, guarding up to the end of the flash.
            guarded = etc_size if etc_size else NAND_SIZE - case.from_copy
            if overlaps(extent, (case.from_copy, guarded)):
                case.lenient = True
        kept.append(reading)
    elif "usbmounts" not in case.where and case.source != "url" and package_size <= etc_size:
        # The package copy may go into the old layout's gap before the table is marked.
        copy = copy_place(old, package_size)
    return parts, entries, planned, yaffs, kept, written, copy, upgrade


def copy_place(old, package_size):
    """Where a package copy goes in the old layout's gap: 12 erase blocks above the last raw
    image, below the first file system; None when the old table has no such gap or it is short."""
    if old is None:
        return None
    start = end = 0
    for e in old["entries"]:
        if e["type"] in (9, 6):
            end = e["offset"]
            break
        if e["type"] in (4, 10, 11):
            start = e["offset"] + e["paddings"]
    if start and end and nround(start + 12 * NAND_ERASE + package_size) <= end:
        return (start + 12 * NAND_ERASE, nround(package_size))
    return None


def nand_layout(path):
    r = run([os.path.join(TOOLS, "nand-layout"), path])
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    parts, entries = [], []
    section = None
    for line in text.splitlines():
        if line.startswith("part "):
            section = parts
            continue
        if line.startswith("slot "):
            section = entries
            continue
        if section is parts:
            m = re.match(r"^\s*\d+ (\S+)\s+0x([0-9a-f]{2})\s+0x([0-9a-f]{8})\s+(\d+)\s+(\d+) ?(.*)$", line)
            if m:
                parts.append({"type": {"raw": 1, "fs": 2}.get(m.group(1), m.group(1)), "flags": int(m.group(2), 16),
                              "length": int(m.group(3), 16), "count": int(m.group(4)), "fs": int(m.group(5)),
                              "mount": m.group(6)})
        elif section is entries:
            m = re.match(r"^\s*\d+ (.{10}) 0x([0-9a-f]{2})  (.*)$", line)
            if m:
                words = m.group(3).split()
                entries.append({"type": NAND_TYPES.get(m.group(1).strip(), m.group(1).strip()),
                                "flags": int(m.group(2), 16), "version": int(words[0], 16),
                                "target": int(words[1], 16), "offset": int(words[2], 16),
                                "length": int(words[3], 16), "paddings": int(words[4], 16)})
    magic = re.search(r"^table magic\s+(\S+)", text, re.M).group(1)
    checksum_ok = re.search(r"^table checksum\s+\S+ \(ok\)", text, re.M) is not None
    return magic, checksum_ok, parts, entries, text


# ---------------------------------------------------------------------------------------------

def tarball(tmp, name, files):
    """A bzip2 tarball of files, made once per test class."""
    tree = os.path.join(tmp, name + "-tree")
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "w") as f:
            f.write(text)
    out = os.path.join(tmp, name + ".tar.bz2")
    r = run(["tar", "cjf", out, "--mtime=2010-01-01", "-C", tree, "."])
    assert r.returncode == 0, r.stderr
    return out


class PlanCases(unittest.TestCase):
    kind = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plan-property.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def fresh_state(self, name, base=None):
        state = os.path.join(self.tmp, name)
        shutil.rmtree(state, True)
        if base:
            shutil.copytree(base, state, symlinks=True)
        return state

    def note(self, status, refused, what):
        """One line per case on standard error: what ran, what fwsetup and the model said."""
        verdict = "refused (%s)" % refused[0] if refused else "installs"
        print("  status %d, model: %s; %s" % (status, verdict, what[:300]), file=sys.stderr, flush=True)

    def check_cases(self):
        rnd = random.Random("%s-%d" % (self.kind, SEED))
        failures = []
        # The drawn cases, then the directed rows (numbered after them), each with a seed of its own.
        runs = [(number, None) for number in range(CASES)] + [(CASES + i, row) for i, row in enumerate(self.ROWS)]
        for number, row in runs:
            case_seed = rnd.randrange(1 << 32)
            if ONLY is not None and number != ONLY:
                continue
            try:
                self.one_case(case_seed, row)
            except Exception as e:
                text = str(e) if isinstance(e, AssertionError) else traceback.format_exc()
                failures.append("case %d%s (case seed %d): %s" % (number, " (%s)" % row if row else "", case_seed, text))
                if len(failures) >= 3:
                    break
        self.assertFalse(failures, "PLAYER_PLAN_SEED=%d (%s)\n%s" % (SEED, self.kind, "\n\n".join(failures)))


def nor_row(rnd, row):
    """A directed NOR case at a boundary of the layout, on a pristine flash."""
    case = NorCase.__new__(NorCase)
    case.rnd, case.pkg, case.images, case.options, case.describe = rnd, Package(), {}, [], ["row: " + row]
    case.jffs2, case.jffs2_min, case.upgrade_option, case.source = False, None, False, "file"
    case.squash_name, case.jffs2_name = "squashfs.img", "jffs2.tar.bz2"
    limit = NOR_SIZE - 0x120000
    sizes = [1 * M, 300 * K, 200 * K]
    if row.startswith("video"):
        sizes[2] = limit - NOR_TABLE_END - sizes[0] - sizes[1] + (1 if "past" in row else 0)
    xml, members = "", []
    for (kind, name, slot, _, target), size in zip(NOR_RAW, sizes):
        xml += image_xml(kind, name, "<targetAddress>%x</targetAddress>" % target)
        case.images[slot] = (name, 0)
        members.append((name, rnd.randbytes(size)))
    if row.startswith("jffs2"):
        jffs2 = 8 * NOR_ERASE  # an exact multiple of the erase size
        case.jffs2, case.jffs2_min = True, "0x%x" % jffs2
        xml += image_xml("jffs2", case.jffs2_name, "<sizeBytesMin>%s</sizeBytesMin>" % case.jffs2_min)
        members += [(case.jffs2_name, "JFFS2"), ("mkfs.jffs2", "/usr/sbin/mkfs.jffs2")]
        squash = limit - jffs2 - NOR_TABLE_END - sum(sizes) + (1 if "past" in row else 0)
        xml += image_xml("squash", case.squash_name)
        members.append((case.squash_name, rnd.randbytes(squash)))
        case.images[3] = (case.squash_name, 0)
    if row == "an image tar cannot give whole":
        slot = rnd.randrange(3)
        name = members[slot][0]
        members.insert(slot, (name + ".real", members[slot][1]))
        members[slot + 1] = (name, odd_kind(rnd, name, name + ".real"))
        case.describe.append("%s is %s" % (name, members[slot + 1][1]))
    case.pkg.xml = "<packageFile>%s<package><flash>%s</flash></package></packageFile>" % (info_xml(), xml)
    for name, data in members:
        case.pkg.add(name, data)
    return case


class Nor(PlanCases):
    kind = "nor"
    ROWS = ["video ends at the reserved area", "video a byte past the reserved area",
            "jffs2 of whole erase blocks, squashfs ending on the video image",
            "jffs2 of whole erase blocks, squashfs a byte past the video image", "an image tar cannot give whole"]

    def setUp(self):
        self.pristine = self.fresh_state("pristine")
        r = Player(self.pristine, ["--nor", "8M:64K:1"]).run(["mkdir", "-p", "/tmp/usbmounts/sda1", "/tmp/pk"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.installed = None
        self.tarball = tarball(self.tmp, "jffs2", {"etc/motd": "hello\n", "file.txt": "data\n"})

    def prepare(self, case):
        case.pkg.members = [(n, self.tarball if d == "JFFS2" else d) for n, d in case.pkg.members]
        return case

    def installed_state(self, rnd):
        """A player on which an earlier real installation completed."""
        if self.installed is None:
            rnd = random.Random("%s-installed-%d" % (self.kind, SEED))
            for _ in range(200):
                case = self.prepare(NorCase(rnd, False))
                try:
                    nor_model(case, Player(self.pristine, []).flash(), 0)
                except Refused:
                    continue
                if case.images and len(set(n for n, d in case.pkg.members)) == len(case.pkg.members):
                    break
            state = self.fresh_state("installed", self.pristine)
            player = Player(state, ["--nor", "8M:64K:1"])
            self.prepare(case).pkg.build(os.path.join(state, "root/tmp/pk/install.img"), self.tmp)
            r = player.install("/tmp/pk/install.img", (), case)
            self.assertEqual(r.returncode, 0, "earlier installation: %s\n%s" % (case.describe, r.stdout[-3000:]))
            self.installed = state
        return self.installed

    def direct_state(self, rnd, flash):
        """A table and images written directly in the on-flash format, every image in its place."""
        flash = bytearray(flash)
        limit = NOR_SIZE - 0x120000
        flash[NOR_TABLE_END:limit] = rnd.randbytes(limit - NOR_TABLE_END)
        entries = [bytes(32)] * 8
        at = NOR_TABLE_END
        top = limit

        def entry(typ, offset, length):
            e = bytearray(32)
            e[0] = typ
            e[1] = rnd.randrange(256)
            for i, v in enumerate((rnd.randrange(16), 0x80100000, offset, length, length,
                                   byte_sum(flash[offset:offset + length]))):
                e[2 + 4 * i:6 + 4 * i] = v.to_bytes(4, "big")
            return bytes(e)

        for slot, typ in ((0, 2), (1, 3), (2, 4)):
            if rnd.random() < 0.75:
                length = rnd.randrange(1, 1500 * K)
                if slot == 0:
                    at = NOR_TABLE_END
                entries[slot] = entry(typ, at, length)
                at += length
        for slot, typ in ((4, 5), (3, 6)):
            if rnd.random() < 0.75:
                length = rnd.randrange(1, 1200 * K) if typ == 6 else NOR_ERASE * rnd.randrange(6, 20)
                if top - length < at:
                    break
                top -= length
                entries[slot] = entry(typ, top, length)
        # Entries 6 and 7 are not the installer's: images of other software anywhere in the
        # image area, which an upgrade keeps.
        for slot in (6, 7):
            if rnd.random() < 0.5:
                length = rnd.randrange(1, 300 * K)
                entries[slot] = entry(rnd.choice([2, 3, 4, 6]), rnd.randrange(NOR_TABLE_END, limit - length), length)
        flash[32:288] = b"".join(entries)
        flash[0:8] = b"KELMAR__"
        flash[12] = 0
        flash[28:32] = (0x100).to_bytes(4, "big")
        flash[8:12] = byte_sum(flash[12:288]).to_bytes(4, "big")
        flash[NOR_SIGNATURE:NOR_SIGNATURE + 8] = rnd.choice([b"SCIT____", b"UPGR____", b"INST____"])
        return bytes(flash)

    def one_case(self, case_seed, row=None):
        rnd = random.Random(case_seed)
        start = "pristine" if row else rnd.choice(["pristine", "direct", "direct", "installed", "installed"])
        state = self.fresh_state("case", self.installed_state(rnd) if start == "installed" else self.pristine)
        player = Player(state, ["--nor", "8M:64K:1"])
        if start == "direct":
            player.write_flash(self.direct_state(rnd, player.flash()))
        if not row and rnd.random() < 0.1:  # a boot code that names a rescue image, in its range or not
            flash = bytearray(player.flash())
            begin = rnd.choice([0xBFD00000 - 0x180000, 0xBFD00000 - 0x300000, 0xBFD00000 - NOR_SIZE - 0x1000])
            flash[NOR_PARAMS + 0x3c:NOR_PARAMS + 0x44] = begin.to_bytes(4, "little") + (0x1000).to_bytes(4, "little")
            player.write_flash(bytes(flash))
        case = self.prepare(nor_row(rnd, row) if row else NorCase(rnd, start != "pristine", nor_entries(player.flash())))
        where = rnd.choice(["/tmp/pk/install.img", "/tmp/usbmounts/sda1/install.img"])
        case.pkg.build(os.path.join(state, "root" + where), self.tmp)
        before = player.flash()
        outcomes = []
        for choice in (0, -1):
            try:
                outcomes.append(nor_model(case, before, choice))
            except Refused as e:
                outcomes.append(e)
        twice = any(len(case.pkg.occurrences(n)) > 1 for n, _ in case.pkg.members)
        r = player.install(where, case.options, case)
        after = player.flash()
        what = "%s state, options %s, package: %s" % (start, case.options, "; ".join(case.describe))
        log = r.stdout.decode(errors="replace")
        log = "\n".join(l for l in log.splitlines() if re.match(r"(ERROR|Got option|#######|Can not|.*exceeds)", l))[-3000:]
        refused = [o for o in outcomes if isinstance(o, Refused)]
        self.note(r.returncode, refused, what)
        if r.returncode != 0:
            self.assertEqual(r.returncode, FAILED, "%s\nexit status %d\n%s" % (what, r.returncode, log))
            self.assertTrue(refused or twice or case.lenient, "%s\nrefused, the model installs it\n%s" % (what, log))
            self.assertTrue(after == before, "%s\nrefused, but the flash changed at %s" %
                            (what, unchanged_outside(before, after, [])))
            return
        if len(refused) == len(outcomes):
            self.fail("%s\ninstalled, the model refuses it: %s\n%s" % (what, refused[0], log))
        header, slots, text = nor_layout(player.flash_path)
        problems = []
        for outcome in outcomes:
            if isinstance(outcome, Refused):
                continue
            problems = self.nor_differences(outcome, before, after, header, slots)
            if not problems:
                return
        self.fail("%s\n%s\nnor-layout:\n%s\n%s" % (what, "\n".join(problems), text, log))

    @staticmethod
    def nor_differences(outcome, before, after, header, slots):
        entries, written, planned, kept = outcome
        problems = []
        if header.get("table magic") != "KELMAR__" or "(ok)" not in header.get("table checksum", ""):
            problems.append("table header: %s" % header)
        if not header.get("signature", "").startswith("SCIT____"):
            problems.append("signature: %s" % header.get("signature"))
        for slot, want in enumerate(entries):
            got = slots[slot]
            for field, value in want.items():
                if value is None:
                    continue
                have = got[field] if field != "type" else {v: k for k, v in NOR_TYPES.items()}.get(got["type"])
                if have != value:
                    problems.append("slot %d %s: 0x%x, the model says 0x%x" % (slot, field, have, value))
        for slot, data in written.items():
            e = entries[slot]
            if data is not None and after[e["offset"]:e["offset"] + len(data)] != data:
                problems.append("slot %d: the flash does not hold the member's bytes" % slot)
        if written.get(4, 1) is None and slots[4]["checksum"] != byte_sum(after[entries[4]["offset"]:][:entries[4]["length"]]):
            problems.append("jffs2 checksum differs from the image's bytes")
        allowed = planned + [(0, NOR_TABLE_END), (NOR_SIGNATURE, 8)]
        moved = unchanged_outside(before, after, allowed)
        if moved:
            problems.append("the flash changed outside the planned images at %s (kept: %s)" %
                            (moved, ["0x%x+0x%x" % k for k in kept]))
        return problems

    def test_random_installations(self):
        self.check_cases()


def nand_row(rnd, row):
    """A directed NAND case at a boundary of the layout, on a pristine flash: raw images, etc
    and a user partition that fills exactly the room left between them (or a block more)."""
    if row == NAND_IMAGES_PAST_MIN:
        return nand_images_row(rnd, row)
    case = NandCase.__new__(NandCase)
    case.pkg, case.describe, case.raw, case.fs, case.options = Package(), ["row: " + row], {}, {}, []
    case.where, case.partial, case.source = "/tmp/pk/install.img", False, "file"
    E, etc_size = NAND_ERASE, 0x300000
    members = [("nandwrite", "TOOL:nandwrite"), ("flash_erase", "TOOL:flash_erase"),
               ("mkyaffs2image", "TOOL:mkyaffs2image"), ("fwsetup", rnd.randbytes(4 * K)), ("package2", None)]
    xml = ""
    low = NAND_TABLE + E
    for (kind, name, typ, target), size in zip(NAND_RAW, (1 * M, 300 * K + 1, 200 * K)):
        xml += image_xml(kind, name, "<targetAddress>0x%x</targetAddress>" % target)
        case.raw[typ] = (name, 0)
        members.append((name, rnd.randbytes(size)))
        low += nround(size)
    low += 12 * E + etc_size
    case.fs[ETC] = {"kind": "yaffs2", "name": "package2/etc.tar.bz2", "min": "0x%x" % etc_size, "hash": False}
    xml += image_xml("yaffs2", "package2/etc.tar.bz2", "<mountPoint>%s</mountPoint>" % ETC +
                     NandCase.min_xml("0x%x" % etc_size))
    members.append(("package2/etc.tar.bz2", "ETC"))
    user = NAND_SIZE - NAND_RESERVED - etc_size - low + (E if "larger" in row else 0)
    case.user = "0x%x" % user
    xml += image_xml("yaffs2", None, "<mountPoint>/usr/local/user</mountPoint>" + NandCase.min_xml(case.user),
                     ' userDefined="y"')
    if row == "an image tar cannot give whole":
        typ = rnd.choice([2, 3, 4])
        name = case.raw[typ][0]
        at = next(i for i, (n, _) in enumerate(members) if n == name)
        members.insert(at, (name + ".real", members[at][1]))
        kind = odd_kind(rnd, name, name + ".real") if rnd.random() < 0.75 else Kind(("hole", (4 << 30) + 1024))
        members[at + 1] = (name, kind)
        case.describe.append("%s is %s" % (name, kind))
    case.pkg.xml = ("<packageFile>%s<package><flash/></package><package><nand>%s</nand></package></packageFile>"
                    % (info_xml(), xml))
    for name, data in members:
        case.pkg.add(name, data)
    return case


NAND_IMAGES_PAST_MIN = "yaffs2 images a page past their sizeBytesMin"


def nand_images_row(rnd, row):
    """A directed NAND case on a pristine flash: each yaffs2 image a page past the partition
    its sizeBytesMin alone would give (12 erase blocks), so that only the image's own size makes
    its partition large enough: etc one 2112-byte record past it; Resource, and root with or
    without hashValue as the seed draws, one 2048-byte page past its data bytes."""
    case = NandCase.__new__(NandCase)
    case.pkg, case.describe, case.raw, case.fs, case.options = Package(), ["row: " + row], {}, {}, []
    case.where, case.partial, case.source, case.user = "/tmp/pk/install.img", False, "file", None
    E = NAND_ERASE
    members = [("nandwrite", "TOOL:nandwrite"), ("flash_erase", "TOOL:flash_erase"),
               ("mkyaffs2image", "TOOL:mkyaffs2image"), ("fwsetup", rnd.randbytes(4 * K)), ("package2", None)]
    xml = ""
    for (kind, name, typ, target), size in zip(NAND_RAW, (1 * M, 300 * K, 200 * K)):
        xml += image_xml(kind, name, "<targetAddress>0x%x</targetAddress>" % target)
        case.raw[typ] = (name, 0)
        members.append((name, rnd.randbytes(size)))
    hashed = rnd.random() < 0.5
    for mount, name, text, pages in ((ETC, "package2/etc.yaffs2", "0x%x" % (12 * E), 12 * E // RECORD + 1),
                                     (RESOURCE, "package2/resource.yaffs2", None, 12 * E // PAGE + 1),
                                     (ROOT, "package2/root.yaffs2", "0x100000", 12 * E // PAGE + 1)):
        image_hash = mount == ROOT and hashed
        case.fs[mount] = {"kind": "yaffs2", "name": name, "min": text, "hash": image_hash}
        xml += image_xml("yaffs2", name, "<mountPoint>%s</mountPoint>" % mount + NandCase.min_xml(text) +
                         ("<hashValue>abc</hashValue>" if image_hash else ""))
        members.append((name, rnd.randbytes(pages * RECORD)))
        case.describe.append("%s %d records, sizeBytesMin %s%s" % (mount, pages, text,
                                                                    " hashValue" if image_hash else ""))
    case.pkg.xml = ("<packageFile>%s<package><flash/></package><package><nand>%s</nand></package></packageFile>"
                    % (info_xml(), xml))
    for name, data in members:
        case.pkg.add(name, data)
    return case


class Nand(PlanCases):
    kind = "nand"
    options = ["--nand", "64M:128K:2K:64"]
    ROWS = ["a user partition that fills the room exactly", "a user partition a block larger than the room",
            "an image tar cannot give whole", NAND_IMAGES_PAST_MIN]

    def setUp(self):
        self.pristine = self.fresh_state("pristine")
        r = Player(self.pristine, self.options).run(["mkdir", "-p", "/tmp/usbmounts/sda1", "/tmp/pk", "/usr/local/etc"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.installed = None
        self.tools = os.path.join(self.tmp, "tools")
        os.makedirs(self.tools, exist_ok=True)
        for tool in ("nandwrite", "flash_erase", "mkyaffs2image"):
            r = run(["strip", "-o", os.path.join(self.tools, tool), os.path.join(BIN, tool)])
            self.assertEqual(r.returncode, 0, r.stderr)
        self.tarball = tarball(self.tmp, "etc", {"conf/player.conf": "volume=3\n", "quelmaris/from-package": "x\n"})

    def prepare(self, case):
        """The tools and the etc tarball of the package as host files."""
        for i, (name, data) in enumerate(case.pkg.members):
            if isinstance(data, str) and data.startswith("TOOL:"):
                case.pkg.members[i] = (name, os.path.join(self.tools, data[5:]))
            elif data == "ETC":
                case.pkg.members[i] = (name, self.tarball)
        return case

    def build(self, case, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return self.prepare(case).pkg.build(path, self.tmp)

    def installed_state(self, rnd):
        if self.installed is None:
            rnd = random.Random("%s-installed-%d" % (self.kind, SEED))
            for _ in range(300):
                case = self.prepare(NandCase(rnd, False))
                case.options, case.where = [], "/tmp/pk/install.img"
                if case.partial or any(len(case.pkg.occurrences(n)) > 1 for n, _ in case.pkg.members):
                    continue
                try:
                    nand_model(case, Player(self.pristine, []).flash(), 0, 0)
                except Refused:
                    continue
                if ETC in case.fs and 4 in case.raw:
                    break
            state = self.fresh_state("installed", self.pristine)
            player = Player(state, self.options)
            self.build(case, os.path.join(state, "root/tmp/pk/install.img"))
            r = player.install("/tmp/pk/install.img", (), case)
            self.assertEqual(r.returncode, 0, "earlier installation: %s\n%s" % (case.describe, r.stdout[-3000:]))
            self.installed = state
        return self.installed

    def one_case(self, case_seed, row=None):
        rnd = random.Random(case_seed)
        start = "pristine" if row else rnd.choice(["pristine", "installed", "installed"])
        state = self.fresh_state("case", self.installed_state(rnd) if start == "installed" else self.pristine)
        player = Player(state, self.options)
        case = nand_row(rnd, row) if row else NandCase(rnd, start == "installed", nand_old_table(player.flash())[1])
        package_size = self.build(case, os.path.join(state, "root" + case.where))
        command = (case.where, case.options)
        place = copy_place(nand_old_table(player.flash())[1], package_size) if start == "installed" else None
        if place and rnd.random() < 0.3:
            # A run from the package copy that an earlier run left in the NAND flash (fwsetup -n).
            with open(os.path.join(state, "root" + case.where), "rb") as f:
                copy = f.read()
            with open(player.flash_path, "r+b") as f:
                f.seek(place[0])
                f.write(copy)
            case.from_copy = place[0]
            case.source = "file"
            command = ("%x" % place[0], ["-n"] + case.options)
        before, oob_before = player.flash(), player.oob()
        outcomes = []
        for choice in (0, -1):
            try:
                outcomes.append(nand_model(case, before, package_size, choice))
            except Refused as e:
                outcomes.append(e)
        twice = any(len(case.pkg.occurrences(n)) > 1 for n, _ in case.pkg.members)
        r = player.install(*command, case)
        after, oob_after = player.flash(), player.oob()
        oob_before = oob_before or b"\xff" * len(oob_after)
        what = "%s state, fwsetup %s %s (%d bytes): %s" % (start, " ".join(command[1]), command[0], package_size,
                                                       "; ".join(case.describe))
        log = r.stdout.decode(errors="replace")
        log = "\n".join(l for l in log.splitlines() if re.match(r"(ERROR|Got option|#######|Can not|.*exceeds)", l))[-3000:]
        refused = [o for o in outcomes if isinstance(o, Refused)]
        self.note(r.returncode, refused, what)
        if r.returncode != 0:
            self.assertEqual(r.returncode, FAILED, "%s\nexit status %d\n%s" % (what, r.returncode, log))
            self.assertTrue(refused or twice or case.partial or case.lenient, "%s\nrefused, the model installs it\n%s" % (what, log))
            self.assertTrue(after == before and oob_after[:len(oob_before)] == oob_before[:len(oob_after)],
                            "%s\nrefused, but the flash changed at %s\n%s" %
                            (what, unchanged_outside(before, after, []), log))
            return
        if len(refused) == len(outcomes):
            self.fail("%s\ninstalled, the model refuses it: %s\n%s" % (what, refused[0], log))
        layout = nand_layout(player.flash_path)
        problems = []
        for outcome in outcomes:
            if isinstance(outcome, Refused):
                continue
            problems = self.nand_differences(case, outcome, before, after, oob_before, oob_after, layout)
            if not problems:
                return
        self.fail("%s\n%s\nnand-layout:\n%s\n%s" % (what, "\n".join(problems), layout[4], log))

    @staticmethod
    def nand_differences(case, outcome, before, after, oob_before, oob_after, layout):
        parts, entries, planned, yaffs, kept, written, copy, upgrade = outcome
        magic, checksum_ok, got_parts, got_entries, _ = layout
        problems = []
        if magic != "KELMAR__" or not checksum_ok:
            problems.append("table magic %s, checksum %s" % (magic, "ok" if checksum_ok else "wrong"))
        want_parts = [parts[s] for s in sorted(parts)]
        want_entries = [entries[s] for s in sorted(entries)]
        if len(got_parts) != len(want_parts):
            problems.append("%d partitions, the model has %d" % (len(got_parts), len(want_parts)))
        for i, (want, got) in enumerate(zip(want_parts, got_parts)):
            for field, value in want.items():
                if got[field] != value and not (isinstance(value, set) and got[field] in value):
                    problems.append("partition %d %s: %r, the model says %r" % (i, field, got[field], value))
        if len(got_entries) != len(want_entries):
            problems.append("%d entries, the model has %d" % (len(got_entries), len(want_entries)))
        for i, (want, got) in enumerate(zip(want_entries, got_entries)):
            for field, value in want.items():
                if value is not None and got[field] != value:
                    problems.append("entry %d %s: %r, the model says %r" % (i, field, got[field], value))
        for (offset, kind), data in written.items():
            if kind == "raw" and after[offset:offset + len(data)] != data:
                problems.append("the image at 0x%x does not hold its member's bytes" % offset)
            if kind == "yaffs2":
                pages = -(-len(data) // RECORD)
                padded = data + b"\xff" * (pages * RECORD - len(data))
                page0 = offset // PAGE
                for p in range(pages):
                    record = padded[p * RECORD:(p + 1) * RECORD]
                    if after[offset + p * PAGE:offset + (p + 1) * PAGE] != record[:PAGE] or \
                            oob_after[(page0 + p) * SPARE:(page0 + p + 1) * SPARE] != record[PAGE:]:
                        problems.append("page %d of the yaffs2 image at 0x%x differs from its record" % (p, offset))
                        break
        allowed = planned + [(NAND_TABLE, NAND_ERASE)] + ([copy] if copy else [])
        moved = unchanged_outside(before, after, allowed)
        if moved:
            problems.append("the flash changed outside the planned extents at %s (kept: %s)" %
                            (moved, ["0x%x+0x%x" % k for k in kept]))
        spare_allowed = [(o // PAGE * SPARE, n // PAGE * SPARE) for o, n in yaffs]
        moved = unchanged_outside(oob_before, oob_after, spare_allowed)
        if moved:
            problems.append("spare areas changed outside the yaffs2 partitions at byte %s" % moved)
        return problems

    def test_random_installations(self):
        self.check_cases()


if __name__ == "__main__":
    unittest.main()
