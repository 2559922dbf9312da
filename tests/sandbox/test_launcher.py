# test_launcher.py: the player sandbox itself: flash geometry, state, the player's /proc,
# /etc and /dev, isolation, exit status, the network and programs built with AddressSanitizer.
import functools
import http.server
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import unittest

from support import SANDBOX, TempTestCase, mkpackage, player, read, sanitizers, sh

MiB = 1 << 20


class FlashGeometry(TempTestCase):
    def test_flash_geometry_file_and_proc_mtd_agree(self):
        # options, type, size, erase size, write size, oob size, boot code's parameter block
        cases = [
            ([], 3, 8 * MiB, 64 << 10, 1, 0, True),
            (["--nor", "4M:128K"], 3, 4 * MiB, 128 << 10, 1, 0, True),
            (["--nor", "65536:0x1000:1"], 3, 65536, 4096, 1, 0, True),
            (["--nor", "4M", "--erased"], 3, 4 * MiB, 64 << 10, 1, 0, False),
            (["--nand", "64M"], 4, 64 * MiB, 128 << 10, 2048, 64, False),
            (["--nand", "32m:16k:512:16"], 4, 32 * MiB, 16 << 10, 512, 16, False),
        ]
        for n, (options, mtd_type, size, erase, write, oob, params) in enumerate(cases):
            with self.subTest(options=options):
                state = os.path.join(self.tmp, "s%d" % n)
                r = sh("stat -c %s /dev/mtd/0 /dev/mtdblock/0; cat /proc/mtd", state=state, options=options)
                self.assertRan(r)
                flash = read(os.path.join(state, "flash", "0"))
                self.assertEqual(len(flash), size)
                block = size - 0x800
                if params:  # zeros: no rescue image, the rest of the flash erased
                    self.assertEqual(flash[block:block + 0x88], bytes(0x88))
                    flash = flash[:block] + flash[block + 0x88:]
                self.assertEqual(flash.strip(b"\xff"), b"", "the new flash is erased")
                side = read(os.path.join(state, "root", "sim", "mtd", "0"), "r")
                self.assertEqual(side, "type %d\nsize %d\nerasesize %d\nwritesize %d\noobsize %d\n"
                                 % (mtd_type, size, erase, write, oob))
                proc_mtd = "dev:    size   erasesize  name\nmtd0: %08x %08x \"%s flash\"\n" % (
                    size, erase, "NOR" if mtd_type == 3 else "NAND")
                self.assertEqual(read(os.path.join(state, "root", "proc", "mtd"), "r"), proc_mtd)
                self.assertEqual(r.stdout.decode(), "%d\n%d\n%s" % (size, size, proc_mtd))

    def test_bad_geometry_is_refused(self):
        cases = [
            ["--nor", "100:64K"],          # not a whole number of erase blocks
            ["--nor", "8M:64K:3"],         # erase block not a whole number of pages
            ["--nand", "0"],
            ["--nor", "8X"],
            ["--nor", "8M:64K:1:64"],      # NOR has no OOB field
            ["--nor", "8G"],               # beyond the 32-bit MTD size
            ["--nor", "8M", "--nand", "64M"],
        ]
        for n, options in enumerate(cases):
            with self.subTest(options=options):
                state = os.path.join(self.tmp, "s%d" % n)
                r = player("touch", "/ran", state=state, options=options)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"player-sandbox:", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(state, "root", "ran")))
                self.assertFalse(os.path.exists(os.path.join(state, "flash", "0")))

    def test_without_mtd_char_device_only_the_block_device_exists(self):
        r = sh("test -e /dev/mtd/0 && echo char; test -f /dev/mtdblock/0 && echo block",
               options=["--no-mtd-char"])
        self.assertRan(r)
        self.assertEqual(r.stdout, b"block\n")


class State(TempTestCase):
    def test_state_persists_across_runs(self):
        nand = ["--nand", "16M:16K:512:16"]
        first = sh("echo one > /tmp/a && echo two > /usr/local/etc/b && touch /mine && reboot now"
                   " && printf PKG | dd of=/dev/mtdblock/0 bs=512 seek=3 2>/dev/null",
                   state=self.state, options=nand)
        self.assertRan(first)
        second = sh("cat /tmp/a /usr/local/etc/b; test -e /mine && echo mine; "
                    "dd if=/dev/mtd/0 bs=512 skip=3 count=1 2>/dev/null | head -c 3", state=self.state)
        self.assertRan(second)
        self.assertEqual(second.stdout, b"one\ntwo\nmine\nPKG")
        self.assertEqual(len(read(os.path.join(self.state, "flash", "0"))), 16 * MiB)
        self.assertIn("reboot now", self.calls())

        # The same geometry may be given again; another one is refused and changes nothing.
        self.assertRan(player("true", state=self.state, options=nand))
        for options in (["--nor", "16M:16K:512"], ["--nand", "16M:16K:512:64"]):
            r = player("touch", "/second", state=self.state, options=options)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"NAND", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.root, "second")))
        self.assertEqual(read(os.path.join(self.state, "flash", "0"))[1536:1539], b"PKG")

        # Without geometry options an existing state runs as it is, odd geometry included.
        with open(os.path.join(self.root, "sim", "mtd", "0"), "w") as f:
            f.write("type 1\nsize 16777216\nerasesize 16384\nwritesize 512\noobsize 16\n")
        self.assertRan(player("true", state=self.state))
        self.assertEqual(player("true", state=self.state, options=nand).returncode, 2)

    def test_state_folders_are_the_players(self):
        os.makedirs(os.path.join(self.tmp, "bin"))
        r = sh("set -e; touch /top /usr/local/etc/conf /tmp/t /sim/s; cat /sys/taveric_boards/system_parameters;"
               "test -d /opt/player/bin; ! touch /usr/nope 2>/dev/null; ! touch /stub/nope 2>/dev/null;"
               "readlink /etc/mtab; head -n 1 /etc/passwd",
               state=self.state, options=["--bin", os.path.join(self.tmp, "bin")])
        self.assertRan(r)
        with open("/etc/passwd", "rb") as f:
            self.assertEqual(r.stdout, b"/proc/mounts\n" + f.readline())
        for path in ("top", "usr/local/etc/conf", "tmp/t", "sim/s", "sys/taveric_boards/system_parameters"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        self.assertFalse(os.path.exists("/usr/nope"))

    def test_temporary_state_is_removed(self):
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        env = dict(os.environ, TMPDIR=scratch)
        self.assertRan(player("sh", "-c", "echo x > /tmp/x", env=env))
        self.assertEqual(os.listdir(scratch), [])


class Proc(TempTestCase):
    def test_proc_holds_the_players_files_and_the_kernels(self):
        r = sh("cat /proc/mounts; cat /etc/mtab; test -r /proc/self/maps && test -d /proc/self/fd"
               " && test -r /proc/cpuinfo && test -r /proc/$$/status && echo kernel", state=self.state)
        self.assertRan(r)
        mounts = read(os.path.join(self.root, "proc", "mounts"))
        self.assertIn(b" / ", mounts)
        self.assertIn(b" /tmp tmpfs ", mounts)
        self.assertEqual(r.stdout, mounts + mounts + b"kernel\n")

    def test_program_built_with_address_sanitizer_runs_inside(self):
        cc = shutil.which("cc") or shutil.which("gcc")
        if not cc:
            self.skipTest("no C compiler")
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        source = os.path.join(self.tmp, "probe.c")
        with open(source, "w") as f:
            f.write('#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n'
                    'int main(int argc, char** argv) {\n'
                    '    char* p = malloc(16);\n'
                    '    strcpy(p, "asan ok");\n'
                    '    puts(p);\n'
                    '    if (argc < 2) free(p);\n'
                    '    else p = NULL;  /* a leak that LeakSanitizer must find */\n'
                    '    return 0;\n}\n')
        subprocess.run([cc, "-g", "-fsanitize=address", "-o", os.path.join(bindir, "probe"), source], check=True)
        options = ["--bin", bindir]
        r = player("probe", options=options)
        self.assertRan(r)
        self.assertEqual(r.stdout, b"asan ok\n")
        # LeakSanitizer reads /proc/<pid>/task: a leak is found, not an internal error.
        # The launcher gives the command the sanitizers' exit codes, also when started without
        # them, and the report fails a test that does not expect it, whatever the status.
        bare = {k: v for k, v in os.environ.items() if k not in dict(sanitizers.OPTIONS)}
        r = player("probe", "leak", options=options, env=bare, report_expected=True)
        self.assertEqual(r.returncode, sanitizers.CODES["ASAN_OPTIONS"], r.stderr)
        self.assertIn(b"detected memory leaks", r.stderr)
        with self.assertRaisesRegex(AssertionError, "a sanitizer report in the output of .*LeakSanitizer"):
            player("probe", "leak", options=options)


class Process(TempTestCase):
    def test_exit_status_is_the_commands(self):
        for script, status in (("exit 0", 0), ("exit 7", 7), ("exit 255", 255), ("kill -TERM $$", 128 + 15)):
            with self.subTest(script=script):
                self.assertEqual(sh(script).returncode, status)

    def test_environment_streams_and_binds(self):
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        with open(os.path.join(shared, "in"), "w") as f:
            f.write("from outside")
        env = dict(os.environ, SANDBOX_PROBE="passed", PATH="/nowhere")
        r = player("sh", "-c", 'echo "$SANDBOX_PROBE $HOME $PATH $(pwd)"; cat; cat /ro/in; echo out > /rw/out;'
                   ' ! touch /ro/x 2>/dev/null; echo err >&2',
                   options=["--chdir", "/tmp", "--bind", shared, "/rw", "--ro-bind", shared, "/ro"],
                   input=b"stdin\n", env=env)
        self.assertRan(r)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "passed /root /stub:/opt/player/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /tmp",
            "stdin", "from outside"])
        self.assertEqual(r.stderr, b"err\n")
        self.assertEqual(read(os.path.join(shared, "out")), b"out\n")
        self.assertFalse(os.path.exists(os.path.join(shared, "x")))

    def test_bad_options_are_refused(self):
        for options in (["--bogus"], ["--state"], ["--bind", "/tmp"], ["--chdir", "relative"],
                        ["--bin", "/no/such/folder"], ["--bind", "/no/such/source", "/x"]):
            with self.subTest(options=options):
                r = subprocess.run([SANDBOX] + options + ["--", "true"], capture_output=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"player-sandbox:", r.stderr)
        r = subprocess.run([SANDBOX], capture_output=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"usage: player-sandbox", r.stderr)

    def test_a_command_not_found_inside_names_the_way_to_the_programs(self):
        env = {k: v for k, v in os.environ.items() if k != "PLAYER_BIN"}
        r = player("no-such-program", env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"pass --bin DIR", r.stderr)
        self.assertIn(b"set PLAYER_BIN", r.stderr)
        r = player("true", env=env)
        self.assertRan(r)
        self.assertNotIn(b"PLAYER_BIN", r.stderr)

    def test_sandbox_dies_with_its_parent(self):
        seconds = str(random.randint(100000, 999999))
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        parent = subprocess.Popen(
            [sys.executable, "-c", "import subprocess, sys; subprocess.run(sys.argv[1:])",
             SANDBOX, "--", "sh", "-c", "echo started; exec sleep " + seconds],
            stdout=subprocess.PIPE, env=dict(os.environ, TMPDIR=scratch))
        self.addCleanup(self.stop, parent, seconds)
        self.assertEqual(parent.stdout.readline(), b"started\n")
        self.assertTrue(self.wait_for(lambda: self.sleepers(seconds)), "the command runs")
        parent.kill()
        parent.wait()
        self.assertTrue(self.wait_for(lambda: not self.sleepers(seconds) and not os.listdir(scratch)),
                        "the command ends with the sandbox's parent and the temporary state goes")

    @staticmethod
    def wait_for(condition, seconds=10):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self, parent, seconds):
        parent.kill()
        parent.wait()
        parent.stdout.close()
        for pid in self.sleepers(seconds):
            try:
                os.kill(int(pid), 9)
            except ProcessLookupError:
                pass

    @staticmethod
    def sleepers(seconds):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if read("/proc/%s/cmdline" % pid) == b"sleep\0" + seconds.encode() + b"\0":
                    found.append(pid)
            except OSError:
                pass
        return found


class Network(TempTestCase):
    def test_wget_reaches_a_server_on_the_loopback(self):
        site = os.path.join(self.tmp, "site")
        os.mkdir(site)
        self.assertEqual(mkpackage("--lzma", "-o", os.path.join(site, "fw.tar.lzma"),
                                   "configuration.xml:=<packageFile/>").returncode, 0)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=site)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/fw.tar.lzma" % server.server_address[1]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        r = sh("cd /tmp && wget -q -O - %s | tar -axf - configuration.xml && cat configuration.xml" % url, env=env)
        self.assertRan(r)
        self.assertEqual(r.stdout, b"<packageFile/>")


if __name__ == "__main__":
    unittest.main()
