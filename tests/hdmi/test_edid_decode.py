#!/usr/bin/env python3
# test_edid_decode.py: the driver's built-in EDIDs and the parsed record of real-world and
# malformed fixtures (tools/mkedid), the audio clock of every VID and the lip-sync delay sent
# for vendor blocks, checked against edid-decode's own reading; and the record of random
# extensions built byte by byte here against edid-decode's reading of them.
#   test_edid_decode.py HDMI_EDID_TOOL MKEDID
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import mkedid as mkedid_support  # noqa: E402
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

TOOL = MKEDID = None

AUDIO_FORMATS = {"Linear PCM": 1, "AC-3": 2, "MPEG 1 (Layers 1 & 2)": 3, "MP3": 4,
                 "MPEG 1 Layer 3 (MP3)": 4, "MPEG2 (multichannel)": 5,
                 "AAC LC": 6, "DTS": 7, "ATRAC": 8, "One Bit Audio": 9, "Enhanced AC-3 (DD+)": 10, "DTS-HD": 11,
                 "MAT (MLP)": 12, "DST": 13, "WMA Pro": 14}
RATES = {"32": 0, "44.1": 1, "48": 2, "88.2": 3, "96": 4, "176.4": 5, "192": 6}
SIZES = {"16": 0, "20": 1, "24": 2}
SPEAKERS = {"FL/FR": 0, "LFE1": 1, "FC": 2, "BL/BR": 3, "BC": 4, "FLC/FRC": 5, "RLC/RRC": 6}


def edid_decode(path, check=False):
    args = ["edid-decode"] + (["-c"] if check else []) + [path]
    return subprocess.run(args, capture_output=True, text=True).stdout


def failures(text):
    if "Failures:" not in text:
        return []
    part = text.split("Failures:", 1)[1].split("EDID conformity", 1)[0]
    return [l.strip() for l in part.splitlines() if l.startswith("  ") and l.strip()]


def block(text, n):
    """The text of block n of edid-decode's reading."""
    parts = re.split(r"\nBlock (\d+), ", text)
    for i in range(1, len(parts), 2):
        if int(parts[i]) == n:
            return parts[i + 1]
    return ""


def first_cta(text):
    """The number of the first CTA-861 extension block in edid-decode's reading, or 1."""
    m = re.search(r"\nBlock (\d+), CTA-861 Extension Block", text)
    return int(m.group(1)) if m else 1


def cea_reading(text):
    """What edid-decode reads from the first CTA-861 extension, in the record's terms: a video
    descriptor as its byte (VIC 1-64 native: VIC + 128; VICs 65 and up plain)."""
    b = block(text, first_cta(text))
    out = {"videos": [], "audio": [], "speaker": [], "latency": [0, 0, 0, 0], "physical": 0xFFFF, "native": 0}
    for m in re.finditer(r"VIC\s+(\d+):.*?(\(native\))?$", b, re.M):
        vic = int(m.group(1))
        out["videos"].append(vic | (0x80 if m.group(2) else 0))
        if m.group(2):
            out["native"] = vic
    audio_blocks = re.split(r"\n  Audio Data Block:\n", b)[1:]
    if audio_blocks:
        last = re.split(r"\n  \S", audio_blocks[-1])[0]
        for m in re.finditer(r"^    (\S.*):\n((?:      .*\n?)*)", last, re.M):
            fmt = AUDIO_FORMATS[m.group(1)]
            body = m.group(2)
            ch = int(re.search(r"Max channels: (\d+)", body).group(1)) - 1
            rates = sum(1 << RATES[r] for r in re.search(r"rates \(kHz\): (.*)", body).group(1).split())
            sizes = bitrate = 0
            if fmt == 1:
                sizes = sum(1 << SIZES[s] for s in re.search(r"sizes \(bits\): (.*)", body).group(1).split())
            else:
                m2 = re.search(r"Maximum bit rate: (\d+) kb/s", body)
                m3 = re.search(r"dependent value: 0x(\w+)", body)
                bitrate = int(m2.group(1)) // 8 if m2 else int(m3.group(1), 16) if m3 else 0
            out["audio"].append([fmt, ch, rates, sizes, bitrate])
    m = re.search(r"Speaker Allocation Data Block:\n((?:    .*\n)*)", b)
    if m:
        bits = sum(1 << SPEAKERS[l.split()[0].upper()] for l in m.group(1).splitlines())
        out["speaker"] = [bits, 0, 0]
    m = re.search(r"Source physical address: (\w)\.(\w)\.(\w)\.(\w)", b)  # hex digits
    if m:
        a, b2, c, d = (int(x, 16) for x in m.groups())
        out["physical"] = a << 12 | b2 << 8 | c << 4 | d
    for i, name in enumerate(["Video latency", "Audio latency", "Interlaced video latency",
                              "Interlaced audio latency"]):
        m = re.search(name + r": (\d+) ms", b)
        if m:
            out["latency"][i] = (int(m.group(1)) - 1) // 2  # edid-decode prints 2 x byte + 1
    if "Video latency:" in b and "Interlaced video latency:" not in b:
        out["latency"][2:4] = out["latency"][0:2]  # one pair: it serves interlaced formats too
    out["underscan"] = int("Underscans IT Video Formats" in b)
    out["basicAudio"] = int("Basic audio support" in b)
    out["ycbcr444"] = int("Supports YCbCr 4:4:4" in b)
    out["ycbcr422"] = int("Supports YCbCr 4:2:2" in b)
    col = re.search(r"Colorimetry Data Block:\n((?:    .*\n)*)", b)
    out["xvycc"] = (int("xvYCC601" in col.group(1)) | 2 * int("xvYCC709" in col.group(1))) if col else 0
    return out


# The driver's table formats by the timing edid-decode shows (width, height, interlaced, Hz),
# 4:3 forms for 480 and 576 lines; standard timings DMT 0x55 and 0x52 are CEA-861's 720p60
# and 1080p60.
BASE_FORMATS = {(720, 480, False, 60): 2, (1280, 720, False, 60): 4, (1920, 1080, True, 60): 5,
                (1440, 480, True, 60): 6, (1920, 1080, False, 60): 16, (720, 576, False, 50): 17,
                (1280, 720, False, 50): 19, (1920, 1080, True, 50): 20, (1440, 576, True, 50): 21,
                (1920, 1080, False, 50): 31, (1920, 1080, False, 24): 32}
STANDARD_FORMATS = {"0x55": 4, "0x52": 16}


def base_reading(text):
    """The formats a one-block EDID lists as edid-decode reads it: its detailed timings (the
    first, the preferred one, native), then its standard timings."""
    b0 = block(text, 0)
    vids = []
    for i, m in enumerate(re.finditer(r"DTD \d+:\s+(\d+)x(\d+)(i?)\s+([\d.]+) Hz", b0)):
        key = (int(m.group(1)), int(m.group(2)), m.group(3) == "i", round(float(m.group(4))))
        vid = BASE_FORMATS.get(key)
        if vid and vid not in [v & 0x7F for v in vids]:
            vids.append(vid | (0x80 if i == 0 else 0))
    std = b0.split("Standard Timings:")[1].split("Detailed")[0] if "Standard Timings:" in b0 else ""
    for dmt in re.findall(r"DMT (0x\w+):", std):
        vid = STANDARD_FORMATS.get(dmt)
        if vid and vid not in [v & 0x7F for v in vids]:
            vids.append(vid)
    return vids


def run_tool(*args):
    result = sanitizers.check(subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=60))
    assert result.returncode == 0, result.stderr
    return result


class BuiltInEdids(unittest.TestCase):
    """The three built-in EDIDs, decoded by edid-decode."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        run_tool("dump", cls.dir.name)

    def decode(self, name):
        return edid_decode(os.path.join(self.dir.name, name + ".bin"), check=True)

    def test_only_the_failures_their_content_causes(self):
        missing_vcdb = "Missing VCDB, needed for Set Selectable RGB Quantization to avoid interop issues."
        expected = {
            "yst": {missing_vcdb, "Base EDID: Some timings are out of range of the Monitor Ranges:",
                    "Horizontal Freq: 15.625 - 67.500 kHz (Monitor: 13.000 - 46.000 kHz)"},
            "dvi": {missing_vcdb},
            "invalid": {missing_vcdb, "Video Data Block: Duplicate VIC 2."},
        }
        for name, allowed in expected.items():
            with self.subTest(name=name):
                self.assertEqual(set(failures(self.decode(name))), allowed)

    def test_decoding_matches_the_table(self):
        table = {
            "yst": dict(size="12 cm x 9 cm", gamma="2.20", name="Taveric-HDMI",
                        ranges="23-61 Hz V, 13-46 kHz H, max dotclock 170 MHz",
                        dtds=["720x480", "1920x1080i", "1280x720", "640x480", "720x576"],
                        vics=[0x82, 5, 4, 1, 16, 17, 20, 19, 31, 6, 21, 3, 18], std=[], est=[],
                        sads=9, speaker=True, xvycc=3, pa=0x1000),
            "dvi": dict(size="51 cm x 29 cm", gamma="2.60", name="Taveric-DVI",
                        ranges="50-85 Hz V, 30-85 kHz H, max dotclock 140 MHz",
                        dtds=["1360x768", "1280x768", "720x480", "720x480", "1280x720", "1920x1080i"],
                        vics=[2, 3, 4, 5], std=["1280x720@60", "1280x1024@75", "1280x1024@60"],
                        est=["640x480@59", "640x480@75", "800x600@60", "800x600@75", "1024x768@60",
                             "1024x768@75"], sads=1, speaker=False, xvycc=0,
                        pa=0x1000),
        }
        table["invalid"] = dict(table["dvi"], vics=[2, 2, 2, 2])
        clocks = {"720x480": "27.000000", "1920x1080i": "74.250000", "1360x768": "85.500000",
                  "1280x768": "68.250000", "1280x720": "74.250000", "640x480": "25.170000", "720x576": "27.000000"}
        for name, want in table.items():
            with self.subTest(name=name):
                text = self.decode(name)
                b0 = block(text, 0)
                self.assertIn("EDID Structure Version & Revision: 1.3", b0)
                self.assertIn("Digital display", b0)
                self.assertIn("Maximum image size: " + want["size"], b0)
                self.assertIn("Gamma: " + want["gamma"], b0)
                self.assertIn("Display Product Name: '%s'" % want["name"], b0)
                self.assertIn(want["ranges"], b0)
                self.assertIn("Extension blocks: 1", b0)
                dtds = re.findall(r"DTD \d+:\s+(\d+x\d+i?)\s.*?(\d+\.\d+) MHz", text)
                self.assertEqual([d[0] for d in dtds], want["dtds"])
                for res, mhz in dtds:
                    self.assertEqual(clocks[res], mhz)
                timings = {}
                for kind, end in [("Established Timings I & II:", "Standard Timings"),
                                  ("Standard Timings:", "Detailed Timing")]:
                    part = b0.split(kind)[1].split(end)[0]
                    timings[kind] = ["%s@%s" % m for m in re.findall(r"DMT 0x\w+:\s+(\d+x\d+)\s+(\d+)\.", part)]
                self.assertEqual(timings["Established Timings I & II:"], want["est"])
                self.assertEqual(timings["Standard Timings:"], want["std"])
                cea = cea_reading(text)
                self.assertEqual(cea["videos"], want["vics"])
                self.assertEqual(len(cea["audio"]), want["sads"])
                self.assertEqual(bool(cea["speaker"]), want["speaker"])
                self.assertEqual(cea["xvycc"], want["xvycc"])
                self.assertEqual(cea["physical"], want["pa"])
                b1 = block(text, 1)
                for line in ["Revision: 3", "Basic audio support", "Supports YCbCr 4:4:4", "Supports YCbCr 4:2:2",
                             "Native detailed modes: 1"]:
                    self.assertIn(line, b1)

    def test_audio_descriptors(self):
        cea = cea_reading(self.decode("yst"))
        self.assertEqual([a[0] for a in cea["audio"]], [1, 2, 3, 5, 7, 9, 10, 11, 6])
        self.assertEqual(cea["audio"][0], [1, 7, 0x7F, 0x07, 0])
        self.assertEqual(cea_reading(self.decode("dvi"))["audio"], [[1, 1, 7, 7, 0]])


class Fixtures(unittest.TestCase):
    """Real-world and malformed sinks: edid-decode confirms the fixture, the driver's record
    agrees with edid-decode's reading of the first extension."""

    ALLOWED = {
        "tv-two-extensions": {"Base EDID: EDID 1.3 requires a Block Map Extension in Block 1 if there are more "
                              "than 2 blocks in the EDID.",
                              "CTA-861: Native progressive timings are a mix of several resolutions."},
    }
    ALLOWED["tv-three-extensions"] = ALLOWED["tv-two-extensions"]
    ALLOWED["tv-displayid"] = {"Base EDID: EDID 1.3 requires a Block Map Extension in Block 1 if there are more "
                               "than 2 blocks in the EDID.",
                               "DisplayID: Missing DisplayID Display Parameters Data Block.",
                               "DisplayID: Missing DisplayID Display Interface Features Data Block."}
    ALLOWED["tv-colorimetry-first"] = {"CTA-861: Native progressive timings are a mix of several resolutions."}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.names = subprocess.run([MKEDID, "--list"], capture_output=True, text=True, check=True).stdout.split()

    def fixture(self, name):
        path = os.path.join(self.dir.name, name + ".bin")
        subprocess.run([MKEDID, name, "-o", path], check=True)
        return path

    def record(self, path):
        return json.loads(run_tool("parse", path).stdout.strip().splitlines()[-1])

    def test_real_world_sinks(self):
        sinks = [n for n in self.names if not n.startswith("bad-")]
        self.assertTrue(sinks, "mkedid --list names no sink")
        for name in sinks:
            with self.subTest(name=name):
                path = self.fixture(name)
                text = edid_decode(path, check=True)
                self.assertEqual(set(failures(text)), self.ALLOWED.get(name, set()))
                got = self.record(path)
                with open(path, "rb") as f:
                    extensions = f.read()[126]
                if extensions == 0:  # a DVI monitor: DVI, the formats its own timings list
                    self.assertEqual(got["check"], 1)
                    self.assertEqual(got["sinkDVI"], 1)
                    self.assertEqual(got["physical"], 0xFFFF)
                    self.assertEqual(got["ycbcr"], 0)
                    want = base_reading(text)
                    self.assertEqual(got["videos"], want)
                    self.assertEqual(got["native"], want[0] & 0x7F if want and want[0] & 0x80 else 0)
                    continue
                self.assertEqual(got["check"], 0)
                want = cea_reading(text)  # the first CTA block, whatever other extensions follow
                self.assertEqual(got["sinkDVI"], 0)
                for key in ["videos", "native", "audio", "speaker", "physical", "underscan", "basicAudio",
                            "ycbcr444", "ycbcr422", "xvycc", "latency"]:
                    self.assertEqual(got[key], want[key], key)
                self.assertEqual(got["ycbcr"], want["ycbcr422"] | 2 * want["ycbcr444"])

    def test_malformed_sinks(self):
        malformed = [n for n in self.names if n.startswith("bad-")]
        self.assertTrue(malformed, "mkedid --list names no malformed sink")
        for name in malformed:
            with self.subTest(name=name):
                path = self.fixture(name)
                self.assertTrue(failures(edid_decode(path, check=True)))
                got = self.record(path)
                with open(path, "rb") as f:
                    data = f.read()
                if any(sum(data[i:i + 128]) % 256 for i in range(0, len(data), 128)):
                    # Read again, still wrong: the block is invalid, the invalid fallback is used.
                    self.assertEqual(got["check"], 2)
                    self.assertEqual(got["videos"], [2, 2, 2, 2])
                    continue
                d = data[130]
                # Nothing is taken from beyond the data block collection.
                end = min(128 + d, 255)
                if d < 4 or d > 131:
                    self.assertEqual(got["videos"], [])
                else:
                    self.assertEqual(got["videos"], [v for v in data[133:133 + (data[132] & 31)] if v]
                                     if 133 + (data[132] & 31) <= end else [])
                self.assertLessEqual(got["dtdCount"], max(0, (127 - d) // 18) if d >= 4 else 0)


class AudioClock(unittest.TestCase):
    """The audio clock of each VID by the format's own pixel clock as edid-decode gives it: 48 kHz
    CTS 27000, 74250 or 148500 whatever class the caller guessed, and the check passes; a format
    at any other clock keeps the caller's class and the check refuses it."""

    CTS = {"27.000000": 27000, "74.250000": 74250, "148.500000": 148500}

    def test_class_follows_the_formats_clock(self):
        rows = json.loads(run_tool("clocks").stdout.strip().splitlines()[-1])
        self.assertEqual([r[0] for r in rows], list(range(1, 256)))
        for vid, cts1, cts3, ok1, ok3 in rows:
            with self.subTest(vid=vid):
                r = subprocess.run(["edid-decode", "--vic", str(vid)], capture_output=True, text=True, timeout=60)
                first = (r.stdout or r.stderr).splitlines()[0]  # "Unknown VIC code N." on standard error
                m = re.search(r"([\d.]+) MHz$", first)
                want = self.CTS.get(m.group(1)) if m else None
                if want:
                    self.assertEqual((cts1, cts3, ok1, ok3), (want, want, 1, 1))
                else:
                    self.assertEqual((cts1, cts3, ok1, ok3), (27000, 148500, 0, 0))


class Latency(unittest.TestCase):
    """The lip-sync delay the audio firmware receives for a TV against edid-decode's reading of
    its HDMI vendor block: video less audio latency, sent only when both are times and the video
    is the later; one pair serves interlaced formats too. The cases of a review first, then
    random bytes (seed printed; PLAYER_FULL_SWEEPS=1 runs more)."""

    def test_delay_is_video_less_audio_latency(self):
        mk = mkedid_support.load_tool()  # tools/mkedid's block builders
        seed = int(os.environ.get("HDMI_LATENCY_SEED", random.SystemRandom().randrange(1 << 32)))
        print("latency seed %d (HDMI_LATENCY_SEED)" % seed, file=sys.stderr)
        rng = random.Random(seed)

        def pick():
            return rng.choice([0, 1, 2, 250, 251, 254, 255]) if rng.random() < 0.4 else rng.randrange(256)

        cases = [((21, 11), None), ((6, 10), None), ((21, 255), None), ((0, 11), None), ((9, 9), None),
                 ((21, 11), (41, 31)), ((10, 6), (6, 10)), ((10, 10), (255, 1)), ((1, 1), (0, 0))]
        for _ in range(300 if os.environ.get("PLAYER_FULL_SWEEPS") == "1" else 40):
            cases.append(((pick(), pick()), (pick(), pick()) if rng.random() < 0.5 else None))
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, (pair, ipair) in enumerate(cases):
                ext = mk.cea([mk.video(0x90, 4, 5), mk.audio(mk.LPCM2),
                              mk.hdmi_vsdb(0x1000, 0x00, 0x2D, latency=pair, ilatency=ipair)], [mk.T1080P])
                paths.append(os.path.join(d, "%d.bin" % i))
                with open(paths[-1], "wb") as f:
                    f.write(bytes(mk.base_block("LATENCY TV", 1) + ext))
            out = run_tool("latency", *paths).stdout.splitlines()
            sent = [json.loads(line) for line in out if line.startswith('{"progressive"')]
            self.assertEqual(len(sent), len(cases))
            for (pair, ipair), path, got in zip(cases, paths, sent):
                with self.subTest(pair=pair, ipair=ipair):
                    b = block(edid_decode(path), 1)

                    def ms(name):
                        m = re.search(r"^    %s: (\d+) ms$" % name, b, re.M)
                        return int(m.group(1)) if m else None

                    def delay(video, audio):
                        return video - audio if video is not None and audio is not None and video > audio else -1

                    progressive = delay(ms("Video latency"), ms("Audio latency"))
                    interlaced = delay(ms("Interlaced video latency"), ms("Interlaced audio latency")) \
                        if "Interlaced video latency:" in b else progressive
                    self.assertEqual(got, {"progressive": progressive, "interlaced": interlaced})


class RandomSinks(unittest.TestCase):
    """CTA-861 extensions no tool writes, built byte by byte from a seed (printed;
    HDMI_EDID_SEED repeats it, PLAYER_FULL_SWEEPS=1 runs more): the flags byte, a video block
    of any formats, audio descriptors of every listed coding, a speaker block, an HDMI vendor
    block with or without its latency fields, a colorimetry block, blocks of the reserved tag
    and detailed timings, in any order after the video block. The driver's record of each equals edid-decode's reading of it."""

    DTD = bytes.fromhex("023a801871382d40582c4500e00e1100001e")  # 1080p60

    def extension(self, rng):
        blocks = []
        svds = [rng.choice([rng.randrange(1, 128), rng.randrange(129, 193)]) for _ in range(rng.randrange(8))]
        # One format every player shows (480p, 720p, 1080i or 1080p), or the check refuses the TV.
        svds.insert(rng.randrange(len(svds) + 1), rng.choice([2, 3, 4, 5, 16]))
        blocks.append(bytes([2 << 5 | len(svds)] + svds))
        if rng.random() < 0.8:
            sads = []
            for _ in range(rng.randrange(1, 5)):
                fmt = rng.randrange(1, 14)
                # E-AC-3's and MAT's third byte edid-decode tells only in words: none here.
                third = rng.randrange(1, 8) if fmt == 1 else 0 if fmt in (10, 12) else rng.randrange(1, 256)
                sads += [fmt << 3 | rng.randrange(8), rng.randrange(1, 128), third]
            blocks.append(bytes([1 << 5 | len(sads)] + sads))
        if rng.random() < 0.7:
            blocks.append(bytes([4 << 5 | 3, rng.randrange(1, 128), 0, 0]))
        if rng.random() < 0.8:
            payload = [0x03, 0x0C, 0x00, rng.randrange(256), rng.randrange(256)]
            if rng.random() < 0.7:
                flags = rng.choice([0, 0x80, 0xC0])
                payload += [0, rng.randrange(256), flags]
                payload += [rng.randrange(1, 252) for _ in range({0: 0, 0x80: 2, 0xC0: 4}[flags])]
            blocks.append(bytes([3 << 5 | len(payload)] + payload))
        if rng.random() < 0.5:
            blocks.append(bytes([7 << 5 | 3, 0x05, rng.randrange(4), 0]))
        for _ in range(rng.randrange(3)):  # the reserved tag: stepped over
            body = [rng.randrange(256) for _ in range(rng.randrange(6))]
            blocks.append(bytes([len(body)] + body))
        first = blocks.pop(0)
        rng.shuffle(blocks)
        collection = first + b"".join(blocks)
        dtds = self.DTD * rng.randrange(3)
        ext = bytearray(128)
        ext[0:4] = bytes([0x02, 3, 4 + len(collection), rng.randrange(256) & 0xF0 | 1])
        ext[4:4 + len(collection)] = collection
        ext[4 + len(collection):4 + len(collection) + len(dtds)] = dtds
        ext[127] = -sum(ext[:127]) % 256
        return bytes(ext)

    def test_records_match_edid_decode(self):
        mk = mkedid_support.load_tool()  # tools/mkedid's base block
        seed = int(os.environ.get("HDMI_EDID_SEED", random.SystemRandom().randrange(1 << 32)))
        print("random sinks seed %d (HDMI_EDID_SEED)" % seed, file=sys.stderr)
        rng = random.Random(seed)
        count = 300 if os.environ.get("PLAYER_FULL_SWEEPS") == "1" else 12
        with tempfile.TemporaryDirectory() as d:
            for i in range(count):
                path = os.path.join(d, "%d.bin" % i)
                with open(path, "wb") as f:
                    f.write(bytes(mk.base_block("RANDOM TV", 1)) + self.extension(rng))
                with self.subTest(seed=seed, sink=i):
                    text = edid_decode(path)
                    want = cea_reading(text)
                    got = json.loads(run_tool("parse", path).stdout.strip().splitlines()[-1])
                    self.assertEqual(got["check"], 0)
                    for key in ["videos", "native", "audio", "speaker", "physical", "underscan", "basicAudio",
                                "ycbcr444", "ycbcr422", "xvycc", "latency"]:
                        self.assertEqual(got[key], want[key], "%s\n%s" % (key, block(text, 1)))


if __name__ == "__main__":
    TOOL, MKEDID = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
