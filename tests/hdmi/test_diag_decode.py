#!/usr/bin/env python3
# test_diag_decode.py: the EDID decoders' lines for tools/mkedid's sinks checked against
# edid-decode's reading, and the listings read back by this test's own parser.
#   test_diag_decode.py HDMI_DIAG_TOOL MKEDID
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_edid_decode as ref  # noqa: E402  (edid-decode's reading in the driver's terms)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

TOOL = MKEDID = None

EST = {  # established timing lines as edid-decode names them
    "720 x 400 @ 70Hz (IBM,VGA)": "720x400@70", "720 x 400 @ 88Hz (IBM,XGA2)": "720x400@88",
    "640 x 480 @ 60Hz (IBM,VGA)": "640x480@59", "640 x 480 @ 67Hz (Apple,Mac II)": "640x480@66",
    "640 x 480 @ 72Hz (VESA)": "640x480@72", "640 x 480 @ 75Hz (VESA)": "640x480@75",
    "800 x 600 @ 56Hz (VESA)": "800x600@56", "800 x 600 @ 60Hz (VESA)": "800x600@60",
    "800 x 600 @ 72Hz (VESA)": "800x600@72", "800 x 600 @ 75Hz (VESA)": "800x600@75",
    "832 x 624 @ 75Hz (Apple,Mac II)": "832x624@74", "1024 x 768 @ 87Hz(I) (IBM)": "1024x768i@86",
    "1024 x 768 @ 60Hz (VESA)": "1024x768@60", "1024 x 768 @ 70Hz (VESA)": "1024x768@70",
    "1024 x 768 @ 75Hz (VESA)": "1024x768@75", "1280 x 1024 @ 75Hz (VESA)": "1280x1024@75",
    "1152 x 870 @ 75Hz (Apple,Mac II)": "1152x870@75",
}


def listing(text):
    """The bytes of every array listing: between "={" and "};", backspace dropped."""
    out = []
    for body in re.findall(r"=\{(.*?)\};", text, re.S):
        out.append(bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body)))
    return out


def run(*args):
    r = sanitizers.check(subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=60))
    assert r.returncode == 0, r.stderr
    return r.stdout


class Decoders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        names = subprocess.run([MKEDID, "--list"], capture_output=True, text=True, check=True).stdout.split()
        cls.sinks = [n for n in names if not n.startswith("bad-")]
        if not cls.sinks:
            raise AssertionError("mkedid --list names no sink")

    def fixture(self, name):
        path = os.path.join(self.dir.name, name + ".bin")
        subprocess.run([MKEDID, name, "-o", path], check=True)
        with open(path, "rb") as f:
            return path, f.read()

    def report(self, path):
        out = os.path.join(self.dir.name, "report.txt")
        status = run("report", path, out)
        with open(out, encoding="latin-1") as f:
            return f.read(), status

    def test_report_matches_edid_decode(self):
        for name in self.sinks:
            with self.subTest(name=name):
                path, data = self.fixture(name)
                text, status = self.report(path)
                decoded = ref.edid_decode(path)
                b0 = ref.block(decoded, 0)
                data = (data + b"\x0f" * 256)[:256]  # the buffer's fill after a 128-byte EDID
                self.assertEqual(listing(text), [data])
                # Each block present is summed alone (a one-block EDID is followed by fill).
                present = [data[:128]] + ([data[128:256]] if data[126] else [])
                total = sum(sum(b) for b in present)
                verdict = "valid" if all(sum(b) % 256 == 0 for b in present) else "invalid"
                self.assertIn("[HDMI]: EDID chksum %s!!! chksum=%d chksum divide 256=%d" % (verdict, total, total % 256),
                              text)
                self.assertIn("EDID Version # 1, Revision # 3", text)
                self.assertIn("EDID Structure Version & Revision: 1.3", b0)
                m = re.search(r"Made in: week (\d+) of (\d+)", b0)
                self.assertIn("Week of Manufacture : %s\nYear of Manufacture : %s\n" % m.groups(), text)
                est_part = b0.split("Established Timings I & II:")[1].split("Standard Timings")[0] \
                    if "Established Timings I & II:" in b0 else ""
                want_est = ["%s@%s" % m for m in re.findall(r"DMT 0x\w+:\s+(\d+x\d+i?)\s+(\d+)\.", est_part)]
                got_est = [EST[l] for l in re.findall(r"^(.*\(.*\))$", text, re.M) if l in EST]
                self.assertEqual(got_est, want_est)
                std = re.findall(r"Standard Timing Identification # \d : 0x(\w\w) (\w\w)", text)
                want_std = len(re.findall(r"DMT 0x\w+:", b0.split("Standard Timings:")[1].split("Detailed")[0])) \
                    if "Standard Timings:" in b0 else 0
                self.assertEqual(len([s for s in std if s != ("01", "01")]), want_std)
                size = re.search(r"Maximum image size: (\d+) cm x (\d+) cm", b0).groups()
                self.assertIn("Max H image size = %s cm\nMax V image size = %s cm\n" % size, text)
                dtd = re.search(r"DTD 1:\s+(\d+)x(\d+)", decoded).groups()
                self.assertIn("Max Hor active = %s pixels\nMax Ver active = %s pixels\n" % dtd, text)
                product = re.search(r"Display Product Name: '(.*)'", b0)
                self.assertIn("Monitor Name Descriptor:\t%s\n" % product.group(1), text)
                self.assertIn("name=%s\n" % product.group(1), status)
                if data[126] == 0:
                    self.assertIn("[HDMI]: DVI monitor\n", text)
                    continue
                self.assertIn("[HDMI]: HDMI Device\n", text)
                cea = ref.cea_reading(decoded)
                vids = [int(v, 16) for v in re.findall(r"^VID=0x(\w\w)\t", text, re.M)]
                self.assertEqual(vids, [v & 0x7F if 129 <= v <= 192 else v for v in cea["videos"]])
                sads = re.findall(r"----- Audio Data Block ----- 0x(\w\w) (\w\w) (\w\w) -----", text)
                last_block = len(cea["audio"])
                got = []
                for b0_, b1, b2 in (tuple(int(x, 16) for x in s) for s in sads[-last_block:] if last_block):
                    fmt = b0_ >> 3 & 15
                    got.append([fmt, b0_ & 7, b1 & 0x7F, b2 & 7 if fmt == 1 else 0, 0 if fmt == 1 else b2])
                    self.assertIn("\tAUDIO Format Code = 0x%x\n\tMax Number of channels = %d\n" % (fmt, (b0_ & 7) + 1),
                                  text)
                self.assertEqual(got, cea["audio"])
                if cea["physical"] != 0xFFFF:
                    p = cea["physical"]
                    self.assertIn("Components of Source Physical Address(A,B,C,D)=(%x,%x,%x,%x)"
                                  % (p >> 12, p >> 8 & 15, p >> 4 & 15, p & 15), text)
                vsdb = text.split("Vendor Specific Data Block", 1)[1].split("---CEA", 1)[0]
                hdmi = re.search(r"Data Block \(HDMI\), OUI 00-0C-03:\n((?:    .*\n)*)", decoded)
                # The latency lines are the fields edid-decode reads, no others; a byte v is
                # 2 x (v - 1) ms (this edid-decode prints 2 x v + 1), 0 unknown, 255 not supported.
                names = {"Video latency": "Video_Latency", "Audio latency": "Audio_Latency",
                         "Interlaced video latency": "Interlaced_Video_Latency",
                         "Interlaced audio latency": "Interlaced_Audio_Latency"}
                want_lat = [(names[n], v) for n, v in re.findall(r"^    (\w+(?: \w+)? latency): (.*)$",
                                                               hdmi.group(1) if hdmi else "", re.M)]
                got_lat = re.findall(r"^(\w+_Latency)=0x(\w\w)(.*)$", vsdb, re.M)
                self.assertEqual([g[0] for g in got_lat], [w[0] for w in want_lat])
                for (key, byte, rest), (_, reading) in zip(got_lat, want_lat):
                    v = int(byte, 16)
                    if reading == "Unknown":
                        self.assertEqual((v, rest), (0, ""), key)
                    elif "not supported" in reading:
                        self.assertEqual((v, rest), (255, "=not supported"), key)
                    else:
                        self.assertEqual(2 * v + 1, int(reading.split()[0]), key)
                        self.assertEqual(rest, "=%03dms" % (2 * (v - 1)), key)
                flags = {"AI.": "Supports_AI", "48 bits": "DC_48bit", "36 bits": "DC_36bit", "30 bits": "DC_30bit",
                         "YCbCr444 in Deep": "DC_Y444", "DVI dual-link": "DVI_Dual"}
                if "This Sink" in vsdb:
                    for words, dec in flags.items():
                        self.assertEqual("This Sink supports " + words in vsdb, dec in hdmi.group(1), words)
                caps = ref.block(decoded, 1)
                self.assertEqual("DTV monitor supports YCbCr444" in text, "Supports YCbCr 4:4:4" in caps)
                self.assertEqual("DTV monitor supports basic audio" in text, "Basic audio support" in caps)
                self.assertIn("ycbcr=%d\n" % (cea["ycbcr422"] | 2 * cea["ycbcr444"]), status)

    def test_console_speaker_and_xvycc_match_edid_decode(self):
        for name in self.sinks:
            with self.subTest(name=name):
                path, data = self.fixture(name)
                if data[126] == 0:
                    continue
                text = run("console", path)
                decoded = ref.edid_decode(path)
                cea = ref.cea_reading(decoded)
                self.assertEqual(listing(text), [data[:256]])
                m = re.search(r"Speaker Allocation Data Block, data_len=\d+\n(?:.*not 3\n)?EDID_buf\[\d+\]=0x(\w+)",
                              text)
                self.assertEqual(int(m.group(1), 16) & 0x7F if m else None,
                                 cea["speaker"][0] if cea["speaker"] else None)
                self.assertIn("xvycc=%d\n" % cea["xvycc"], text)

    def test_cut_off_blocks_stay_inside_the_buffer(self):
        # Under the sanitizers a read past the buffer aborts the tool.
        names = subprocess.run([MKEDID, "--list"], capture_output=True, text=True, check=True).stdout.split()
        malformed = [n for n in names if n.startswith("bad-")]
        self.assertTrue(malformed, "mkedid --list names no malformed sink")
        for name in malformed:
            with self.subTest(name=name):
                path, data = self.fixture(name)
                self.assertEqual(listing(self.report(path)[0]), [data[:256]])
                run("console", path)


if __name__ == "__main__":
    TOOL, MKEDID = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
