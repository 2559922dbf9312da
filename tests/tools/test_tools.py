# test_tools.py: what a new user meets: every tool's usage and errors, the layout readers on
# erased flash, the README's by-hand block and the package examples of docs/, each run as
# written on a fresh simulated player, and the torrentweb session run twice on one state.
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
BIN = os.environ.get("PLAYER_BIN", "")
SANDBOX = os.path.join(TOOLS, "player-sandbox")


def tool_names():
    """The commands under tools/ (folders there hold sources of built programs)."""
    return sorted(n for n in os.listdir(TOOLS)
                  if os.path.isfile(os.path.join(TOOLS, n)) and os.access(os.path.join(TOOLS, n), os.X_OK))


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=300, **kwargs)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tools-test.")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def assertRan(self, r, status=0):
        self.assertEqual(r.returncode, status, "stdout: %s\nstderr: %s" % (r.stdout[-3000:], r.stderr[-3000:]))

    def console(self, state):
        with open(os.path.join(state, "root", "sim", "log", "console.log"), "rb") as f:
            return f.read()


class Usage(unittest.TestCase):
    def test_every_tool_answers_help_and_bad_arguments_with_its_usage(self):
        tools = tool_names()
        self.assertIn("demo", tools)
        for name in tools:
            for args, status, stream in ((["--help"], 0, "stdout"), (["--no-such-option"], 2, "stderr")):
                with self.subTest(tool=name, args=args):
                    r = run([os.path.join(TOOLS, name)] + args)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    self.assertNotIn("Traceback", r.stdout + r.stderr)
                    self.assertRegex(getattr(r, stream), r"(?i)usage: ")


class ReadmeLinks(unittest.TestCase):
    def test_the_readme_links_every_page_under_docs_and_names_every_tool(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        for page in sorted(os.listdir(os.path.join(SOURCE_DIR, "docs"))):
            if page.endswith(".md"):
                self.assertIn("](docs/%s)" % page, readme)
        for tool in tool_names():
            self.assertIn("`tools/%s" % tool, readme)


class LayoutReaders(Workspace):
    def test_erased_fields_print_as_erased(self):
        for tool, size, expected in (("nor-layout", 4 << 20, ["table magic     (erased)", "signature       (erased)",
                                                                "   0 (erased)  (erased)   (erased)"]),
                                     ("nand-layout", 24 << 20, ["table magic     (erased)",
                                                                "table version   (erased): no complete table"])):
            with self.subTest(tool=tool):
                flash = os.path.join(self.tmp, tool + ".bin")
                with open(flash, "wb") as f:
                    f.write(b"\xff" * size)
                r = run([os.path.join(TOOLS, tool), flash])
                self.assertRan(r)
                for line in expected:
                    self.assertIn(line, r.stdout)
                self.assertNotIn("\ufffd", r.stdout)

    def test_files_that_are_no_flash_are_refused_without_a_traceback(self):
        small = os.path.join(self.tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(b"\xff" * 4096)
        for tool in ("nor-layout", "nand-layout"):
            for path in (small, os.path.join(self.tmp, "missing.bin")):
                with self.subTest(tool=tool, path=path):
                    r = run([os.path.join(TOOLS, tool), path])
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(tool + ": ", r.stderr)
                    self.assertNotIn("Traceback", r.stderr)


@unittest.skipUnless(os.path.isfile(os.path.join(BIN, "fwsetup")), "PLAYER_BIN holds no fwsetup")
class Readme(Workspace):
    def test_the_by_hand_block_installs_a_package_and_reboots_the_player(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        section = readme.split("## Running the programs by hand", 1)[1]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        self.assertIn("fwsetup", block)
        # The build line is the test build's job; paths under /tmp become this test's own.
        state = os.path.join(self.tmp, "player")
        lines = [line for line in block.splitlines() if not line.startswith("cmake ")]
        script = "\n".join(lines).replace("build/dev/bin", BIN).replace("/tmp/player", state).replace(
            "/tmp/pkg.img", os.path.join(self.tmp, "pkg.img"))
        r = run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE_DIR)
        self.assertRan(r)
        self.assertIn(b"Install completed !", self.console(state))
        with open(os.path.join(state, "root", "sim", "log", "calls.log")) as f:
            self.assertIn("reboot", f.read().splitlines())


@unittest.skipUnless(os.path.isfile(os.path.join(BIN, "fwsetup")), "PLAYER_BIN holds no fwsetup")
class Examples(Workspace):
    """The examples of docs/packages.md, built by their own scripts, install as shown."""

    def install(self, kind, package_dir, flash):
        state = os.path.join(self.tmp, kind)
        sandbox = [SANDBOX, "--state", state, "--bin", BIN, flash, "--"]
        self.assertRan(run(sandbox + ["mkdir", "-p", package_dir]))
        script = os.path.join(SOURCE_DIR, "docs", "examples", kind, "make-package")
        package = os.path.join(state, "root", package_dir.lstrip("/"), "install.img")
        self.assertRan(run([script, package] + ([BIN] if kind == "nand" else [])))
        r = run(sandbox + ["fwsetup", package_dir + "/install.img"])
        self.assertRan(r)
        self.assertIn(b"Install completed !", self.console(state))
        return state

    def test_nor_example(self):
        state = self.install("nor", "/tmp/usbmounts/sda1", "--nor=8M:64K:1")
        r = run([os.path.join(TOOLS, "nor-layout"), os.path.join(state, "flash", "0")])
        self.assertRan(r)
        for kind in ("kernel", "audio", "video", "squashfs", "jffs2", "reserved"):
            self.assertRegex(r.stdout, r"\n +\d %s " % kind)

    def test_nand_example_and_its_etc_partition_read_back(self):
        state = self.install("nand", "/tmp/pk", "--nand=64M:128K:2K:64")
        image = os.path.join(self.tmp, "etc.yaffs2")
        r = run([os.path.join(TOOLS, "nand-layout"), "--extract", "/usr/local/etc", os.path.join(state, "flash", "0"),
                 image])
        self.assertRan(r)
        # Pages with their spare areas, as unyaffs reads them; the erased pages after the image left out.
        self.assertEqual(os.path.getsize(image) % (2048 + 64), 0)
        unpacked = os.path.join(self.tmp, "etc")
        os.mkdir(unpacked)
        self.assertRan(run(["unyaffs", "-c", "2", "-s", "64", image], cwd=unpacked))
        with open(os.path.join(unpacked, "conf", "player.conf")) as f:
            self.assertEqual(f.read(), "volume=5\n")
        r = run([os.path.join(TOOLS, "nand-layout"), "--extract", "/no/such", os.path.join(state, "flash", "0"), image])
        self.assertEqual(r.returncode, 1)
        self.assertIn("no partition /no/such", r.stderr)


@unittest.skipUnless(os.path.isfile(os.path.join(BIN, "torrentweb")), "PLAYER_BIN holds no torrentweb")
class TorrentwebSession(Workspace):
    def test_runs_again_on_its_state_and_names_a_reply_that_differs(self):
        state = os.path.join(self.tmp, "state")
        session = [os.path.join(TOOLS, "torrentweb-session"), "--bin", BIN, "--state", state]
        for _ in range(2):
            r = run(session)
            self.assertRan(r)
            self.assertIn("torrentweb session: as expected", r.stdout)
        # Another password than the one the session logs in with.
        with open(os.path.join(state, "root", "usr", "local", "etc", "quelmaris", "session", "sesspas"), "w") as f:
            f.write("other")
        r = run(session)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, re.compile(r'MISMATCH in "Login with the default password"\n  request:  curl .*'
                                              r'password=735\'\n  expected: a reply holding URL=/home.html\n'
                                              r'  got:      <html>.*Password error', re.S))


class DiscSession(Workspace):
    def test_a_finalised_dvd_plus_r_carries_over_on_its_state_and_a_failed_step_stops_the_script(self):
        state, image = os.path.join(self.tmp, "state"), os.path.join(self.tmp, "disc.img")
        session = [os.path.join(TOOLS, "disc-session"), "--bin", BIN, "--state", state, "--disc", "dvd+r:" + image, "-"]
        r = run(session, input="open\nmkdir /A\nwrite /A/x.txt 16000 hello  disc\nsync\nfinalise\nclose\n")
        self.assertRan(r)
        self.assertIn("> finalise\n> close\n", r.stdout)
        info = run(["udfinfo", image]).stdout
        self.assertIn("numfiles=1\n", info)
        self.assertIn("numdirs=2\n", info)
        # The next session finds the volume; the disc takes no more files.
        r = run(session, input="open\ncat /A/x.txt\nlist\nwrite /y.txt 17000 more\nlist\n")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("read only", r.stdout)
        self.assertIn("> cat /A/x.txt\nhello  disc\n> list\n/A/\n/A/x.txt  2048 bytes at block 16000\n", r.stdout)
        self.assertTrue(r.stdout.endswith("failed: dvdFileOpen (error 12)\n> close (end of the script)\n"), r.stdout)
        r = run(session, input="open\nformat everything\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn('script line 2: cannot read "format everything"', r.stderr)
        self.assertNotIn("> open", r.stdout)


if __name__ == "__main__":
    unittest.main()
