"""test_screen_flow.py: fwsetup installs a package holding the video firmware and the font on
the simulated player, and its television screen is checked from outside: tesseract reads the
frames, the last picture equals the tests' own render (decoded with python3-png), the register
stores follow the loader's and the HDMI script's tables, the serial console shows the dots and
the verdict, and the firmwares' start-up script is served. Runs with Debian's python3, where
python3-png and python3-freetype live."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SANDBOX = os.path.join(SOURCE_DIR, "tools", "player-sandbox")
MKPACKAGE = os.path.join(SOURCE_DIR, "tools", "mkpackage")
MKEDID = os.path.join(SOURCE_DIR, "tools", "mkedid")
BIN = os.environ.get("PLAYER_BIN", "")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf"

try:
    import png
    import screen_reference as ref
    MISSING = None
except ImportError as e:  # python3-png or python3-freetype absent
    MISSING = str(e)
TESSERACT = shutil.which("tesseract")


def ocr(path):
    """The lines tesseract reads in a picture, blank lines dropped."""
    # One thread: tesseract's worker threads only wait on each other (seconds instead of 0.2 s).
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    out = subprocess.run([TESSERACT, path, "-"], capture_output=True, text=True, env=env, timeout=60).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


# The loader's stores on the watched pages, in order: the SB2 registers, the control script,
# then the release of the semaphore.
def loader_stores(sb2_int):
    stores = [(0xB801A498 + 4 * i, 0x2A02) for i in range(8)]
    stores.append((0xB801A4E0, sb2_int))
    for i in range(8):
        stores += [(0xB801A458 + 4 * i, 0), (0xB801A478 + 4 * i, 0)]
    half = [(0xB8000010, 0x10F), (0xB800000C, 0x00BE03FF), (0xB8000004, None), (0xB8000000, None),
            (0xB8000010, 0x1AF), (0xB800000C, 0x01BFFBFF)]
    first = [(a, {0xB8000004: 0x3F0, 0xB8000000: 0xAFC07FFF}.get(a, v)) for a, v in half]
    second = [(a, {0xB8000004: 0x3FA, 0xB8000000: 0xEFFF7FFF}.get(a, v)) for a, v in half]
    return stores + first + second + [(0xB801A000, 0)]


def hdmi_stores(ntsc):
    """Steps 1-33 of the HDMI script (step 0, the console's ".", is on another page)."""
    def pick(a, b):
        return a if ntsc else b
    return [
        (0xB8000020, 0x00520000), (0xB80180B8, 0x3A002000), (0xB80180BC, pick(0x08022046, 0x08D62038)),
        (0xB80180C0, pick(0x0201A008, 0x029C2358)), (0xB80180C4, pick(0x02032008, 0x02012358)),
        (0xB80180C8, 0x02002000), (0xB80180CC, 0x02002000), (0xB80180D0, pick(0x08D4A074, 0x08D3206E)),
        (0xB800D020, 0), (0xB800D024, 0x00F9C92A), (0xB800D028, 0x00A05F31), (0xB800D02C, 0x0121B99A),
        (0xB800D200, 0x0374FC84), (0xB800D034, 0x3F), (0xB800D030, 0x924), (0xB800D040, 0x008CA0F0),
        (0xB800D044, 0xA70), (0xB800D0BC, 0x14000000), (0xB800D0B8, 0x0007D04A), (0xB8018000, 0x2AA),
        (0xB8018000, 0x3C0), (0xB800D07C, 0x000D0282), (0xB800D080, pick(0x00D83065, 0x00D83056)),
        (0xB800D084, pick(0x2, 0x11)),
    ] + [(0xB800D088 + 4 * i, 0) for i in range(6)] + [
        (0xB800D0B0, 0x7762), (0xB800D0A0, 0x11), (0xB800D0A4, 0x7)]


def register_stores(path):
    """(address, value) of every store in the register log ("0xADDRESS 0xVALUE" lines), oldest
    first; a line of another form is kept whole, to fail the comparison."""
    stores = []
    with open(path) as f:
        for line in f:
            m = re.fullmatch(r"0x([0-9a-f]{8}) 0x([0-9a-f]{8})", line.strip())
            stores.append((int(m.group(1), 16), int(m.group(2), 16)) if m else line)
    return stores


class Installation:
    """One fwsetup run on a fresh NOR player with a package holding the AV images."""

    def __init__(self, tmp, tv_system, tv, fails, script=None):
        self.state = os.path.join(tmp, "state")
        self.root = os.path.join(self.state, "root")
        self.ntsc = tv_system == "NTSC"
        self.height = 480 if self.ntsc else 576
        self.sandbox("mkdir", "-p", "/tmp/usb")
        with open(os.path.join(self.root, "sys/taveric_boards/system_parameters"), "w") as f:
            f.write("board=demo\ntv_system=%s\n" % tv_system)
        with open(os.path.join(self.root, "sim/i2c.conf"), "w") as f:
            if tv:
                subprocess.run([MKEDID, "-o", os.path.join(self.root, "sim/edid.bin"), "tv-hdmi14-latency"],
                               check=True, capture_output=True)
                f.write("tv edid edid.bin\n")
            else:
                f.write("tv detached\n")
        if script:  # the firmwares' start-up script, run once start_ui hands them their words
            with open(os.path.join(self.root, "sim/firmware.conf"), "w") as f:
                f.write(script)
        # A kernel that cannot fit the 8 MiB flash fails the installation after the screen is up.
        kernel = "vmlinux.bin@%s" % ("9M" if fails else "1M")
        # A firmware image the simulated video processor boots (the simulator's own format).
        firmware = os.path.join(tmp, "video_firmware.img")
        subprocess.run([os.path.join(BIN, "vfw-image"), "--size", "102400", firmware], check=True, capture_output=True)
        members = ["configuration.xml=" + os.path.join(SOURCE_DIR, "docs/examples/kernel-only/configuration.xml"),
                   kernel, "video_firmware.install.bin=" + firmware, "arial.ttf=" + FONT]
        subprocess.run([MKPACKAGE, "-o", os.path.join(self.root, "tmp/usb/pkg.img")] + members,
                       check=True, capture_output=True)
        self.result = self.sandbox("fwsetup", "/tmp/usb/pkg.img")

    def sandbox(self, *command):
        # No time bound: the command must finish (ctest's time-out of the test guards a hang).
        argv = [SANDBOX, "--state", self.state, "--bin", BIN, "--"] + list(command)
        return sanitizers.check(subprocess.run(argv, capture_output=True, text=True))

    def path(self, name):
        return os.path.join(self.root, name)

    def frames(self):
        return sorted(glob.glob(self.path("sim/screen/[0-9]*.png")))


@unittest.skipIf(MISSING, "no python3-png or python3-freetype: %s" % MISSING)
@unittest.skipUnless(os.path.isfile(os.path.join(BIN, "fwsetup")), "PLAYER_BIN holds no fwsetup")
class ScreenFlow(unittest.TestCase):
    """Two runs: NTSC on an HDMI TV that installs, PAL without a TV (DVI) that fails."""

    RUNS = {
        "ok": dict(tv_system="NTSC", tv=True, fails=False,
                   script="audio alloc 65536\nvideo alloc 1048576\naudio hdmi codingType=1 sampleRate=3\n"),
        "failed": dict(tv_system="PAL", tv=False, fails=True),
    }
    REASON = "No space for kernel image!"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="screen-flow.")
        cls.runs = {}

        def install(name, args):
            os.mkdir(os.path.join(cls.tmp, name))
            cls.runs[name] = Installation(os.path.join(cls.tmp, name), **args)
        # Both players at once: most of a run is the installer's fixed waits.
        threads = [threading.Thread(target=install, args=item) for item in cls.RUNS.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_installations_end_with_their_verdicts(self):
        ok, failed = self.runs["ok"], self.runs["failed"]
        self.assertEqual(ok.result.returncode, 0, ok.result.stdout + ok.result.stderr)
        self.assertIn("[HDMI]: Turn on HDMI mode", ok.result.stdout)
        self.assertEqual(failed.result.returncode, 256 - 22, failed.result.stdout + failed.result.stderr)
        self.assertIn("[HDMI]: Turn on DVI mode", failed.result.stdout)
        for run in (ok, failed):
            self.assertIn("call EnableUI() end.", run.result.stdout)
            # The video processor booted the image at revision 0's load address and read its
            # program-97 word as 1.
            with open(run.path("sim/log/video.log")) as f:
                video = f.read()
            self.assertIn("booted the image at 0x81e80000", video)
            self.assertRegex(video, r"program 97: the word at 0x[0-9a-f]+ reads 0x1\n")

    def test_last_picture_equals_the_reference(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                reason = None if name == "ok" else self.REASON
                expected = ref.final_screen(FONT, run.height, reason).rgb_rows()
                with open(run.path("sim/screen/screen.png"), "rb") as f:
                    width, height, rows, info = png.Reader(file=f).asRGB8()
                    rows = [list(r) for r in rows]
                self.assertEqual((width, height), (720, run.height))
                bad = [(x, y) for y in range(height) for x in range(width)
                       if rows[y][3 * x:3 * x + 3] != expected[y][3 * x:3 * x + 3]]
                self.assertEqual(bad[:5], [], "%d pixels differ" % len(bad))

    @unittest.skipUnless(TESSERACT, "tesseract is not installed")
    def test_frames_read_by_ocr(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                frames = run.frames()
                self.assertTrue(frames)
                early = next((f for f in frames if ref.TITLE in ocr(f)), None)
                self.assertIsNotNone(early, "no frame shows the title")
                expected = [ref.COMPLETED] if name == "ok" else [ref.FAILED, self.REASON]
                self.assertEqual(ocr(run.path("sim/screen/screen.png")), expected)

    def test_firmware_start_up_is_served(self):
        ok = self.runs["ok"]
        with open(ok.path("sim/log/rpc.log")) as f:
            rpc = f.read()
        with open(ok.path("sim/log/platform.log")) as f:
            platform = f.read()
        self.assertIn("audio firmware: start-up script of 2 steps", rpc)
        self.assertIn("video firmware: start-up script of 1 steps", rpc)
        self.assertNotIn("start-up script:", rpc)  # every step answered, every block checked
        self.assertIn("program 202 version 0 procedure 50 ", rpc)
        self.assertRegex(platform, r"alloc 0x10000 at 0x[0-9a-f]+\n")
        self.assertRegex(platform, r"alloc 0x100000 at 0x[0-9a-f]+\n")

    def test_console(self):
        with open(self.runs["ok"].path("sim/log/console.log"), "rb") as f:
            ok = f.read()
        with open(self.runs["failed"].path("sim/log/console.log"), "rb") as f:
            failed = f.read()
        # NTSC: SetHDMI's "." then one per second of the progress thread, the verdict, CR LF.
        self.assertRegex(ok, rb"^\.\.+Install completed !\x00\r\n\r\n$")
        # PAL: no "." from SetHDMI; the thread's dots, CR LF and "error".
        self.assertRegex(failed, rb"^\.+\r\nerror$")

    def test_register_stores_follow_the_scripts(self):
        def lock_window(store):  # DirectGraphics' lock-window registers share the semaphore's page
            return isinstance(store, tuple) and 0xB801A500 <= store[0] <= 0xB801A520
        for name, run in self.runs.items():
            with self.subTest(name):
                stores = [s for s in register_stores(run.path("sim/log/registers.log")) if not lock_window(s)]
                sb2_int = next((s[1] for s in stores if isinstance(s, tuple) and s[0] == 0xB801A4E0), None)
                self.assertEqual(stores, loader_stores(sb2_int) + hdmi_stores(run.ntsc))


if __name__ == "__main__":
    unittest.main(verbosity=2)
