#!/usr/bin/env python3
# test_report_sandbox.py: the HDMI test report written by hdmi-report inside the player
# sandbox onto simulated sticks, read back from the stick with this test's own parsers.
#   test_report_sandbox.py SANDBOX BIN_DIR MKEDID
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

SANDBOX = BIN = MKEDID = None


def listings(text):
    """Name and bytes of every array listing: between "={" and "};"."""
    return [(m.group(1), bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", m.group(2))))
            for m in re.finditer(r"unsigned char (\w+)\[\d+\]=\{(.*?)\};", text, re.S)]


class Player:
    """One sandbox state: the TV, the disks, the board files and the sticks."""

    def __init__(self, edid="tv-hdmi14-latency"):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = self.tmp.name
        self.root = os.path.join(self.state, "root")
        for d in ["sim/disk", "sim/log", "etc", "sys/taveric_boards", "tmp/usbmounts"]:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.edid_file = os.path.join(self.root, "sim", "tv.bin")
        subprocess.run([MKEDID, edid, "-o", self.edid_file], check=True)
        self.write("sim/i2c.conf", "tv edid /sim/tv.bin\n")
        self.files = {"etc/system_svn_version": "svn 4711\n",
                      "sys/taveric_boards/kernel_source_code_info": "kernel source 1\n",
                      "sys/taveric_boards/tv_encoding_system": "NTSC\n",
                      "sys/taveric_boards/bootup_version": "bootup 2\n",
                      "sys/taveric_boards/bootloader_version": "loader 3\n",
                      "sys/taveric_boards/system_parameters": "a=1 b=2\n"}
        for path, text in self.files.items():
            self.write(path, text)
        sda = os.path.join(self.root, "sim/disk/sda")
        with open(sda, "wb") as f:
            f.truncate(1 << 20)
        subprocess.run([shutil.which("sfdisk", path="/usr/sbin:/sbin") or "sfdisk", "-q", sda], input="label: dos\n,,83\n", text=True, check=True,
                       capture_output=True)
        with open(os.path.join(self.root, "sim/disk/sdc"), "wb") as f:
            f.write(bytes(range(256)) + bytes(44))  # a short image of 300 bytes

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def stick(self, mount, marker):
        d = os.path.join(self.root, "tmp/usbmounts", mount, marker)
        os.makedirs(d, exist_ok=True)
        return d

    def run(self, *args, fsize=None, cable="plugged", quick=True):
        cmd = [SANDBOX, "--state", self.state, "--bin", BIN, "--", "hdmi-report", "--cable", cable]
        if quick:
            cmd += ["--quick"]
        if fsize:
            cmd += ["--fsize", str(fsize)]
        r = sanitizers.check(subprocess.run(cmd + list(args), capture_output=True, text=True))
        return r.returncode, r.stdout + r.stderr

    def snapshot(self, d):
        out = {}
        for base, _, files in os.walk(d):
            for name in files:
                with open(os.path.join(base, name), "rb") as f:
                    out[os.path.relpath(os.path.join(base, name), d)] = f.read()
        return out


class Report(unittest.TestCase):
    def test_report_on_the_first_marked_stick(self):
        p = Player()
        report_dir = p.stick("sdb1", "tarvelin")
        both = p.stick("sdc1", "hdmi_test_tarv129.3")
        p.stick("sdc1", "tarvelin")
        for n in (1, 3):  # pages of reports 1 and 3: the report is number 2
            with open(os.path.join(report_dir, "hdmi_test_%04d.html" % n), "w") as f:
                f.write("old %d" % n)
        status, out = p.run("save")
        self.assertEqual(status, 0, out)
        self.assertIn("hdmi-report: S_OK /tmp/usbmounts/sdb1/tarvelin/hdmi_test_0002.html", out)
        self.assertEqual(os.listdir(both), [])
        names = sorted(os.listdir(report_dir))
        self.assertEqual(names, ["hdmi_test_0001.html", "hdmi_test_0002.html", "hdmi_test_0002_data",
                                 "hdmi_test_0003.html"])
        data = os.path.join(report_dir, "hdmi_test_0002_data")
        want = {"hdmi_test_0002.txt", "hdmi_test_edid_0002.txt", "kernel_version", "proc_version"}
        want |= {os.path.basename(f) for f in p.files}
        self.assertEqual(set(os.listdir(data)), want)
        for path, text in p.files.items():
            with open(os.path.join(data, os.path.basename(path))) as f:
                self.assertEqual(f.read(), text, path)
        with open(p.edid_file, "rb") as f:
            edid = f.read()
        with open(os.path.join(data, "hdmi_test_0002.txt"), encoding="latin-1") as f:
            text = f.read()
        with open(os.path.join(data, "hdmi_test_edid_0002.txt"), encoding="latin-1") as f:
            edid_report = f.read()
        self.assertEqual(listings(edid_report), [("edid_data", edid[:256])])
        self.assertIn("[HDMI]: HPD voltage is steady HIGH. Sink is plugged in.\n", edid_report)
        self.assertIn("[HDMI]: TV is power on  steady\n", edid_report)
        found = listings(text)
        self.assertEqual(found[0], ("edid_data", edid[:256]))
        with open(os.path.join(p.root, "sim/disk/sda"), "rb") as f:
            mbr = f.read(512)
        self.assertEqual(found[1:], [("mbr_data", mbr), ("mbr_data", bytes(range(256)) + bytes(44) + b"\xaa" * 212)])
        self.assertIn("Content of MBR of /dev/sda:", text)
        self.assertIn("Content of MBR of /dev/sdc:", text)
        self.assertNotIn("/dev/sdb:", text)
        starts = re.findall(r"^(.* ST)$", text, re.M)
        for section in ["[HDMI]: Chk_HotPlug_s ST", "[HDMI]: HDMI_HPD_test_s ST", "[HDMI]: HDMI EDID Test ST",
                        "[HDMI]: Kova ShowRegisterStatus_s ST", "[HDMI]: SaveMBR_s ST", "[HDMI]: ShowSystemStatus ST"]:
            self.assertIn(section, starts)
        self.assertIn("[HDMI]: Chk_HotPlug() TV is connected and power on.\n", text)
        self.assertIn("[HDMI]: TV name : ", text)
        # The page: the sections as headings, the listings in boxes, only the fixed pieces'
        # faults for xmllint.
        page = os.path.join(report_dir, "hdmi_test_0002.html")
        with open(page, encoding="latin-1") as f:
            html = f.read()
        self.assertEqual(len(re.findall(r"<PRE CLASS=\"SCREEN\">", html)), 3)
        lint = subprocess.run(["xmllint", "--html", "--noout", page], capture_output=True, text=True).stderr
        kinds = set(re.findall(r"HTML parser error : (.*)", lint))
        self.assertLessEqual(kinds, {"error parsing attribute name", "Unexpected end tag : p",
                                     "Unexpected end tag : big"}, lint)
        # Reports 1 and 3 are untouched; the next run takes number 4.
        with open(os.path.join(report_dir, "hdmi_test_0001.html")) as f:
            self.assertEqual(f.read(), "old 1")
        status, out = p.run("save")
        self.assertIn("hdmi_test_0004.html", out)

    def test_cable_states(self):
        p = Player()
        d = p.stick("sda1", "tarvelin")
        off = ("[HDMI]: Chk_HotPlug() TV is connected but power off.\n[HDMI]: Maybe TV is not at HDMI mode.\n")
        cases = [  # cable, real waits, hot-plug verdict, probe verdict, status lines (hot-plug and system)
            ("unplugged", False, "steady LOW. No sink is detected.", "TV is power off or not connected steady",
             "[HDMI]: Chk_HotPlug() TV is not connected.\n"),
            ("off", False, "steady HIGH. Sink is plugged in.", "TV is power off or not connected steady", off),
            ("flapping", True, "unstable. Circuit problem.", None, None),
        ]
        for number, (cable, real, hpd, probe, status) in enumerate(cases, 1):
            with self.subTest(cable=cable):
                code, out = p.run("save", cable=cable, quick=not real)
                self.assertEqual(code, 0, out)
                with open(os.path.join(d, "hdmi_test_%04d_data" % number, "hdmi_test_%04d.txt" % number),
                          encoding="latin-1") as f:
                    text = f.read()
                self.assertIn("[HDMI]: HPD voltage is " + hpd + "\n", text)
                if probe:
                    self.assertIn("[HDMI]: " + probe + "\n", text)
                if status:
                    self.assertEqual(text.count(status), 2)  # hot-plug section and system status

    def test_chk_flashdisk_and_no_stick(self):
        p = Player()
        status, out = p.run("check")
        self.assertEqual(status, 1, out)
        status, out = p.run("save")
        self.assertIn("hdmi-report: S_FALSE", out)
        self.assertEqual(os.listdir(os.path.join(p.root, "tmp/usbmounts")), [])
        with open(os.path.join(p.root, "sim/log/calls.log")) as f:
            self.assertEqual(f.read(), "")
        p.stick("sdd1", "hdmi_test_tarv129.3")
        self.assertEqual(p.run("check")[0], 0)

    def test_a_marker_that_is_no_directory_is_passed_without_blocking(self):
        p = Player()
        os.makedirs(os.path.join(p.root, "tmp/usbmounts/sda1"))
        os.mkfifo(os.path.join(p.root, "tmp/usbmounts/sda1/hdmi_test_tarv129.3"))  # nobody writes it
        with open(os.path.join(p.root, "tmp/usbmounts/sda1/tarvelin"), "w") as f:
            f.write("a file, not a marker\n")
        self.assertEqual(p.run("check")[0], 1)
        d = p.stick("sdb1", "tarvelin")
        self.assertEqual(p.run("check")[0], 0)
        status, out = p.run("save")
        self.assertEqual(status, 0, out)
        self.assertIn("/tmp/usbmounts/sdb1/tarvelin/hdmi_test_0001.html", out)
        self.assertTrue(os.path.exists(os.path.join(d, "hdmi_test_0001.html")))

    def test_a_marker_or_mount_point_that_is_a_link_is_not_followed(self):
        # Links on a stick (or in place of a mount point) that lead into the player's own
        # folders: no report, page, data folder or remount there, nothing written anywhere.
        p = Player()
        usb = os.path.join(p.root, "tmp/usbmounts")
        elsewhere = os.path.join(p.root, "tmp/elsewhere")
        os.makedirs(os.path.join(elsewhere, "tarvelin"))
        os.makedirs(os.path.join(usb, "sda1"))
        os.symlink("/etc", os.path.join(usb, "sda1/hdmi_test_tarv129.3"))
        os.makedirs(os.path.join(usb, "sdb1"))
        os.symlink("../../elsewhere/tarvelin", os.path.join(usb, "sdb1/tarvelin"))
        os.symlink("/tmp/elsewhere", os.path.join(usb, "sdc1"))
        def names(d):
            return sorted(os.path.relpath(os.path.join(b, n), d) for b, ds, fs in os.walk(d) for n in ds + fs)
        status, out = p.run("check")
        self.assertEqual(status, 1, out)
        status, out = p.run("save")
        self.assertIn("hdmi-report: S_FALSE", out)
        for d in (os.path.join(p.root, "etc"), elsewhere):
            self.assertEqual([n for n in names(d) if "hdmi_test" in n], [], d)
        with open(os.path.join(p.root, "sim/log/calls.log")) as f:
            self.assertEqual(f.read(), "")
        # A real marker folder on the last stick is found past them.
        d = p.stick("sdd1", "tarvelin")
        status, out = p.run("save")
        self.assertEqual(status, 0, out)
        self.assertIn("/tmp/usbmounts/sdd1/tarvelin/hdmi_test_0001.html", out)
        self.assertTrue(os.path.exists(os.path.join(d, "hdmi_test_0001_data", "hdmi_test_0001.txt")))
        self.assertEqual(os.listdir(os.path.join(elsewhere, "tarvelin")), [])

    def test_two_reports_at_once_never_share_a_number(self):
        p = Player()
        d = p.stick("sdc1", "hdmi_test_tarv129.3")
        status, out = p.run("save-twice")
        self.assertEqual(status, 0, out)
        self.assertEqual(sorted(re.findall(r"hdmi-report: (S_\w+)", out)), ["S_FALSE", "S_OK"], out)
        self.assertIn("a report is being written", out)
        self.assertEqual(sorted(os.listdir(d)), ["hdmi_test_0001.html", "hdmi_test_0001_data"])
        data = os.listdir(os.path.join(d, "hdmi_test_0001_data"))
        self.assertIn("hdmi_test_edid_0001.txt", data)
        self.assertIn("hdmi_test_0001.txt", data)
        # A number taken by another writer (its data directory made) is passed over.
        os.mkdir(os.path.join(d, "hdmi_test_0002_data"))
        status, out = p.run("save")
        self.assertEqual(status, 0, out)
        self.assertIn("hdmi_test_0003.html", out)

    def test_faults_answer_truthfully_and_keep_earlier_reports(self):
        p = Player()
        d = p.stick("sda1", "tarvelin")
        status, out = p.run("save")
        self.assertEqual(status, 0, out)
        before = p.snapshot(d)

        def remount_fails():
            p.write("sim/mount.fail", "/tmp/usbmounts/sda1\n")
            yield
            os.unlink(os.path.join(p.root, "sim/mount.fail"))

        def report_directory_read_only():  # neither the text report nor the EDID report opens
            os.chmod(d, 0o555)
            yield
            os.chmod(d, 0o755)

        def copy_sources_missing():
            for path in p.files:
                os.unlink(os.path.join(p.root, path))
            yield
            for path, text in p.files.items():
                p.write(path, text)

        def disk_read_error():
            p.write("sim/disk/sda.fail", "")
            yield
            os.unlink(os.path.join(p.root, "sim/disk/sda.fail"))

        cases = [("remount fails", remount_fails, None, False),
                 ("report directory read-only", report_directory_read_only, None, False),
                 ("copy sources missing", copy_sources_missing, None, True),
                 ("disk read error", disk_read_error, None, True),
                 ("stick full at 1 KiB", None, 1024, False),
                 ("stick full at 8 KiB", None, 8192, False),
                 ("stick full at 32 KiB", None, 32768, True)]  # every file stays below 32 KiB
        for name, fault, fsize, succeeds in cases:
            with self.subTest(name=name):
                gen = fault() if fault else iter([None, None])
                next(gen)
                status, out = p.run("save", fsize=fsize)
                next(gen, None)
                self.assertEqual(status, 0 if succeeds else 1, out)
                self.assertIn("S_OK" if succeeds else "S_FALSE", out)
                if name == "remount fails":
                    self.assertIn("unable to remount usb device\n", out)
                    self.assertIn("remount command : mount -o remount,rw '/tmp/usbmounts/sda1' ret=0x", out)
                    self.assertEqual(p.snapshot(d), before)
                now = p.snapshot(d)
                for path, content in before.items():
                    self.assertEqual(now.get(path), content, path)
                if name == "disk read error":
                    text = [v for k, v in now.items() if k.endswith(".txt") and "edid" not in k and k not in before]
                    self.assertIn(b"Content of MBR of /dev/sda:", text[0])
                    self.assertEqual(listings(text[0].decode("latin-1"))[1], ("mbr_data", b"\xaa" * 512))
                status, out = p.run("save")
                self.assertEqual(status, 0, out)
                before = p.snapshot(d)


if __name__ == "__main__":
    SANDBOX, BIN, MKEDID = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
