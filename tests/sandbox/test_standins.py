# test_standins.py: the player's stand-in tools, each run only inside the sandbox: the
# overlays of the dangerous tools, dd into flash, the mount table, tar on LZMA packages.
import io
import lzma
import os
import tarfile
import unittest

from support import TempTestCase, mkpackage, player, read, sh

# Each dangerous tool with harmless arguments for its stand-in.
DANGEROUS = {"reboot": [], "halt": [], "poweroff": [], "shutdown": [], "mount": ["-o", "remount,rw"],
             "umount": [], "adduser": ["-DH"], "useradd": [], "ifconfig": [], "smbpasswd": ["-a"], "samba": ["restart"]}
TOOL_DIRS = ["/bin", "/sbin", "/usr/bin", "/usr/sbin"]

INITIAL_MOUNTS = b"rootfs / rootfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"

# Lists /etc/mtab through the C library's getmntent, as the installer reads it.
GETMNTENT = """
import ctypes
class Entry(ctypes.Structure):
    _fields_ = [("fsname", ctypes.c_char_p), ("dir", ctypes.c_char_p), ("type", ctypes.c_char_p),
                ("opts", ctypes.c_char_p), ("freq", ctypes.c_int), ("passno", ctypes.c_int)]
libc = ctypes.CDLL(None)
libc.setmntent.restype = ctypes.c_void_p
libc.setmntent.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.getmntent.restype = ctypes.POINTER(Entry)
libc.getmntent.argtypes = [ctypes.c_void_p]
table = libc.setmntent(b"/etc/mtab", b"r")
while True:
    e = libc.getmntent(table)
    if not e:
        break
    print("|".join(f.decode() for f in (e.contents.fsname, e.contents.dir, e.contents.type, e.contents.opts)))
"""


class Overlays(TempTestCase):
    def test_every_path_of_a_dangerous_tool_is_its_stand_in(self):
        probes = []  # (path, tag)
        lines = []
        for name, args in DANGEROUS.items():
            for path in [name, "/stub/" + name] + [d + "/" + name for d in TOOL_DIRS]:
                tag = "probe-%d" % len(probes)
                probes.append((name, path, args, tag))
                call = " ".join([path] + args + [tag]) + " >/dev/null 2>&1"
                if path.startswith("/"):
                    lines.append('if [ -e %s ]; then %s; echo "ran %s"; else echo "absent %s"; fi'
                                 % (path, call, path, path))
                else:
                    lines.append('[ "$(command -v %s)" = /stub/%s ] && echo "stub %s"; %s; echo "ran %s"'
                                 % (name, name, name, call, path))
        r = sh("\n".join(lines), state=self.state)
        self.assertRan(r)
        seen = r.stdout.decode().splitlines()
        calls = self.calls()
        for name, path, args, tag in probes:
            with self.subTest(path=path):
                if "absent " + path in seen:
                    self.assertTrue(path.startswith(tuple(TOOL_DIRS)) and not os.path.exists(path),
                                    "a path that the host has must exist and be the stand-in")
                    continue
                self.assertIn("ran " + path, seen)
                self.assertIn(" ".join([name] + args + [tag]), calls, "the stand-in recorded the call")
                if not path.startswith("/"):
                    self.assertIn("stub " + name, seen)


# The build's programs (flash_dd among them), when the test command names them.
BUILD_BIN = os.environ.get("PLAYER_TEST_BIN", "")


class Dd(TempTestCase):
    def test_dd_writes_into_flash_without_truncating_or_growing_it(self):
        # GNU dd alone, and through flash_dd when the player's programs are there.
        env = {k: v for k, v in os.environ.items() if k != "PLAYER_BIN"}
        runs = [[]] + ([["--bin", BUILD_BIN]] if os.path.isfile(os.path.join(BUILD_BIN, "flash_dd")) else [])
        for options in runs:
            with self.subTest(options=options):
                self.check_dd(options, env)
                os.remove(os.path.join(self.state, "flash", "0"))
                os.remove(os.path.join(self.root, "sim", "log", "calls.log"))

    def check_dd(self, options, env):
        size = 8 << 20
        r = sh("""
            printf ABCD | dd of=/dev/mtdblock/0 bs=1 seek=100 2>/dev/null; echo "seek=$?"
            printf EFGH | dd of=/dev/mtd/0 bs=4 seek=2 2>/dev/null; echo "char=$?"
            cd /dev/mtdblock && printf IJ | dd of=0 bs=1 seek=200 2>/dev/null; echo "relative=$?"
            dd if=/dev/zero of=/dev/mtdblock/0 bs=64K seek=128 count=1 2>/dev/null; echo "past=$?"
            dd if=/dev/zero of=/dev/mtdblock/0 bs=1K seek=8191 count=2 2>/dev/null; echo "across=$?"
            printf KL | dd of=/dev/mtdblock/0 bs=1 seek=300 conv=notrunc oflag=sync 2>/dev/null; echo "sync=$?"
            printf 0123456789 > /tmp/f; printf X | dd of=/tmp/f bs=1 seek=2 2>/dev/null; cat /tmp/f
            """, state=self.state, options=options, env=env)
        self.assertRan(r)
        status = dict(line.split("=") for line in r.stdout.decode().splitlines()[:6])
        self.assertEqual(status, {"seek": "0", "char": "0", "relative": "0", "past": "1", "across": "1", "sync": "0"})
        self.assertTrue(r.stdout.endswith(b"\n01X"), "other files keep GNU dd's behaviour")
        expected = bytearray(b"\xff" * size)
        expected[100:104] = b"ABCD"
        expected[8:12] = b"EFGH"
        expected[200:202] = b"IJ"
        expected[300:302] = b"KL"
        expected[size - 0x800:size - 0x800 + 0x88] = bytes(0x88)  # the boot code's parameter block
        expected[size - 1024:] = bytes(1024)  # the block before the end was written
        flash = read(os.path.join(self.state, "flash", "0"))
        self.assertEqual(len(flash), size)
        self.assertTrue(flash == expected, "flash contents")
        self.assertIn("dd of=/dev/mtdblock/0 bs=1 seek=100", self.calls())


class Mount(TempTestCase):
    def test_mount_and_umount_keep_the_table(self):
        r = sh("""
            mkdir -p /tmp/usbmounts/sda1 "/tmp/usb mounts/x"
            mount -t vfat /dev/sda1 /tmp/usbmounts/sda1; echo "plain=$?"
            mount -t ext3 -o ro,noatime "/dev/disk one" "/tmp/usb mounts/x"; echo "blanks=$?"
            cd /tmp/usbmounts && mount -oremount,rw .; echo "remount=$?"
            mount -o remount rw /tmp/usbmounts/sda1; echo "remount2=$?"
            mount -t vfat /dev/sdb1 /tmp/missing 2>/dev/null; echo "missing=$?"
            mount /dev/sdc1 2>/dev/null; echo "one=$?"
            mount
            """, state=self.state)
        self.assertRan(r)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[:6], ["plain=0", "blanks=0", "remount=0", "remount2=0", "missing=32", "one=1"])
        table = INITIAL_MOUNTS + (b"/dev/sda1 /tmp/usbmounts/sda1 vfat rw 0 0\n"
                                  b"/dev/disk\\040one /tmp/usb\\040mounts/x ext3 ro,noatime 0 0\n")
        self.assertEqual("\n".join(lines[6:]) + "\n", table.decode())
        self.assertEqual(read(os.path.join(self.root, "proc", "mounts")), table)

        r = player("python3", "-c", GETMNTENT, state=self.state)
        self.assertRan(r)
        self.assertEqual(r.stdout.decode().splitlines()[2:], [
            "/dev/sda1|/tmp/usbmounts/sda1|vfat|rw", "/dev/disk one|/tmp/usb mounts/x|ext3|ro,noatime"])

        r = sh("""
            umount /tmp/usbmounts/sda1; echo "dir=$?"
            umount "/dev/disk one"; echo "device=$?"
            umount /tmp/usbmounts/sda1; echo "again=$?"
            """, state=self.state)
        self.assertRan(r)
        self.assertEqual(r.stdout, b"dir=0\ndevice=0\nagain=1\n")
        self.assertIn(b"not mounted", r.stderr)
        self.assertEqual(read(os.path.join(self.root, "proc", "mounts")), INITIAL_MOUNTS)
        self.assertIn("mount -oremount,rw .", self.calls())
        self.assertIn("umount /dev/disk one", self.calls())


class Tar(TempTestCase):
    def test_tar_reads_lzma_packages_with_the_auto_letter(self):
        pkgs = os.path.join(self.tmp, "pkg")
        os.mkdir(pkgs)
        members = ["configuration.xml:=<packageFile/>", "video_firmware.install.bin@10K", "arial.ttf@3K",
                   "package2/", "package2/rootfs.img@100K"]
        for name, extra in (("fw.tar", []), ("fw.tar.lzma", ["--lzma"])):
            self.assertEqual(mkpackage(*extra, "-o", os.path.join(pkgs, name), *members).returncode, 0)
        with tarfile.open(fileobj=io.BytesIO(lzma.decompress(read(os.path.join(pkgs, "fw.tar.lzma"))))) as t:
            content = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}

        r = sh(r"""
            mkdir /tmp/x && cd /tmp/x && tar -axf /pkg/fw.tar.lzma video_firmware.install.bin arial.ttf
            echo "extract=$?"
            cat /pkg/fw.tar.lzma | tar -O -axf - package2/rootfs.img > /tmp/rootfs; echo "pipe=$?"
            (cat /pkg/fw.tar.lzma; head -c 65536 /dev/zero | tr '\0' '\377') |
                tar -O -axf - configuration.xml > /tmp/conf 2>/tmp/conf.err; echo "trailing=$?"
            tar -O -xf /pkg/fw.tar package2/rootfs.img | cmp -s - /tmp/rootfs; echo "plain=$?"
            cat /pkg/fw.tar.lzma | /usr/bin/tar -O -axf - configuration.xml 2>/dev/null; echo "real=$?"
            """, state=self.state, options=["--ro-bind", pkgs, "/pkg"])
        self.assertRan(r)
        status = dict(line.split("=") for line in r.stdout.decode().splitlines())
        self.assertEqual(status, {"extract": "0", "pipe": "0", "trailing": "0", "plain": "0", "real": "2"})
        tmp = os.path.join(self.root, "tmp")
        for name in ("video_firmware.install.bin", "arial.ttf"):
            self.assertEqual(read(os.path.join(tmp, "x", name)), content[name], name)
        self.assertEqual(read(os.path.join(tmp, "rootfs")), content["package2/rootfs.img"])
        self.assertEqual(read(os.path.join(tmp, "conf")), b"<packageFile/>")
        self.assertEqual(read(os.path.join(tmp, "conf.err")), b"", "data after the stream is ignored")
        self.assertIn("tar -O -axf - package2/rootfs.img", self.calls())


if __name__ == "__main__":
    unittest.main()
