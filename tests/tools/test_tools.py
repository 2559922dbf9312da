# test_tools.py: what a new user meets: every tool's usage and errors, the layout readers on
# erased flash, the command blocks of the README and docs/ (the by-hand block among them) and
# the package examples of docs/, each run as written on a fresh simulated player, and the
# torrentweb session run twice on one state.
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
BIN = os.environ.get("PLAYER_BIN", "")
SANDBOX = os.path.join(TOOLS, "player-sandbox")


def tool_names():
    """The commands under tools/ (folders there hold sources of built programs)."""
    return sorted(n for n in os.listdir(TOOLS)
                  if os.path.isfile(os.path.join(TOOLS, n)) and os.access(os.path.join(TOOLS, n), os.X_OK))


# A block that builds the programs, as written, may take long on a loaded machine: the build
# must succeed, so it has no bound of its own (ctest's time limit of the test guards a hang).
BUILD_TIMEOUT = None


def run(argv, timeout=None, **kwargs):
    """Runs argv; a sanitizer report in its output fails the test. No time bound unless given
    (a give-up case): ctest's time-out of the test guards a hang."""
    r = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=timeout, **kwargs)
    return sanitizers.check(r)


def doc_pages():
    return ["README.md"] + ["docs/" + n for n in sorted(os.listdir(os.path.join(SOURCE_DIR, "docs"))) if n.endswith(".md")]


def doc_blocks():
    """Every fenced block of the README and docs/: (page, line, language, text)."""
    blocks = []
    for page in doc_pages():
        with open(os.path.join(SOURCE_DIR, page)) as f:
            text = f.read()
        for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", text, re.S | re.M):
            blocks.append((page, text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)))
    return blocks


def run_doc_block(block, tmp, as_written=False):
    """Runs a command block from the source folder as a user would, stopping at the first failing
    line. Its build lines are the test build's job: the programs come from PLAYER_BIN; as_written
    runs them too, unchanged, and the programs they build (ccache serves the compiler where there
    is one, through CMake's own variable, the line unchanged). Such a build carries no optimisation
    or debug flags (CMake's CMAKE_BUILD_TYPE variable of the environment, "None", again the line
    unchanged): what the block shows does not depend on them, and the build costs a quarter less.
    mktemp makes its folders under tmp."""
    env = dict(os.environ, TMPDIR=tmp)
    if as_written:
        script = block
        env["CMAKE_BUILD_TYPE"] = "None"
        if shutil.which("ccache"):
            env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache")
        return run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE_DIR, env=env, timeout=BUILD_TIMEOUT)
    script = "\n".join(line for line in block.splitlines() if not line.startswith(("cmake -S ", "cmake --build ")))
    script = re.sub(r"(?<![\w/.$-])build/\w+/bin\b", BIN, script)
    return run(["bash", "-euo", "pipefail", "-c", script], cwd=SOURCE_DIR, env=env)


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

    def test_every_planted_fault_of_the_list_still_finds_its_text_once(self):
        """A change to a guarded file, test or target must carry its planted faults along: CI's
        sample would otherwise meet an entry it cannot run only when the draw picks it. Checked
        against this build's tests and targets."""
        self.assertTrue(os.path.isdir(BIN), "PLAYER_BIN names no build folder")
        build = os.path.dirname(os.path.abspath(BIN))
        r = run([os.path.join(TOOLS, "mutants"), "--check", "--build-dir", build])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout + r.stderr, r"\b\d+ entries checked \(the list and against %s\), 0 bad" % re.escape(build))


    def test_mkedid_lists_into_a_reader_that_stopped_and_names_an_unknown_fixture(self):
        # The reader has gone before the listing starts (as "| head" after its lines).
        read, write = os.pipe()
        os.close(read)
        r = subprocess.run([os.path.join(TOOLS, "mkedid"), "--list"], stdout=write, stderr=subprocess.PIPE,
                           text=True, timeout=300)
        os.close(write)
        self.assertEqual(r.stderr, "")
        self.assertIn(r.returncode, (0, -13))
        r = run([os.path.join(TOOLS, "mkedid"), "no-such-sink", "-o", os.devnull])
        self.assertEqual(r.returncode, 2)
        self.assertIn("no fixture named no-such-sink", r.stderr)


# Programs of bin/ that run only inside the player sandbox, with the command lines the player
# gives them: fwsetup's bad command line ends with 1, torrentweb is a CGI program.
PLAYER_ONLY = {"fwsetup", "torrentweb"}
# The flash tool stand-ins refuse to run outside the sandbox (status 126) before reading
# their arguments; they are asked inside it.
SANDBOXED = {"nandwrite", "flash_erase", "flash_dd", "mkyaffs2image"}
TEST_PROGRAM = r"(_tests|_probe|_tool)$"
# Extra bad command lines of programs that take options or operands.
BAD_ARGUMENTS = {
    "hdmi-report": [["--cable", "bogus", "check"], ["--fsize", "x", "save"], ["save", "extra"], []],
    "disc-probe": [["a", "b", "c", "d"], []],
    "vfw-image": [["--size"], []],
    "bench_charset": [["0"], ["3", "x"], ["1", "2", "3"]],
    "bench_hdmi_report": [["0"], ["-5"]],
    "btdaemon": [["--socket"]],
}


@unittest.skipUnless(os.path.isdir(BIN), "PLAYER_BIN names no build folder")
class ProgramUsage(Workspace):
    def test_every_program_answers_help_and_bad_arguments_with_its_usage(self):
        # A build folder made before test programs moved to test-bin/ may still hold them. A
        # shared library there (a stand-in preloaded into programs) is no program.
        programs = sorted(n for n in os.listdir(BIN) if n not in PLAYER_ONLY and not re.search(TEST_PROGRAM, n)
                          and not n.endswith(".so") and os.access(os.path.join(BIN, n), os.X_OK))
        self.assertIn("board-show", programs)
        self.assertIn("bench_charset", programs)
        for name in programs:
            cases = [(["--help"], 0, "stdout"), (["-h"], 0, "stdout"), (["--no-such-option"], 2, "stderr")]
            cases += [(args, 2, "stderr") for args in BAD_ARGUMENTS.get(name, [])]
            for args, status, stream in cases:
                with self.subTest(program=name, args=args):
                    if name in SANDBOXED:
                        r = run([SANDBOX, "--bin", BIN, "--chdir", "/tmp", "--", name] + args, cwd=self.tmp)
                    else:
                        r = run([os.path.join(BIN, name)] + args, cwd=self.tmp)
                    self.assertEqual(r.returncode, status, r.stdout[-2000:] + r.stderr[-2000:])
                    self.assertNotIn("Traceback", r.stdout + r.stderr)
                    self.assertRegex(getattr(r, stream), r"^usage: ")
                    self.assertEqual(os.listdir(self.tmp), [], "a file was written")

    def test_test_programs_live_apart_from_the_programs(self):
        test_bin = os.path.join(os.path.dirname(BIN), "test-bin")
        self.assertIn("torrentweb_tests", os.listdir(test_bin))
        for name in os.listdir(test_bin):
            self.assertRegex(name, TEST_PROGRAM)


@unittest.skipUnless(os.path.isdir(BIN), "PLAYER_BIN names no build folder")
class DocsCommands(unittest.TestCase):
    def test_every_ctest_line_of_the_docs_finds_tests_in_the_test_tree(self):
        """The docs' ctest lines name the tree tools/test makes, and each selects some test."""
        lines = []
        for page in doc_pages():
            with open(os.path.join(SOURCE_DIR, page)) as f:
                lines += [(page, m) for m in re.findall(r"ctest --test-dir [^`\n#]*", f.read())]
        self.assertGreater(len(lines), 2)
        build = os.path.dirname(BIN)
        for page, line in lines:
            with self.subTest(page=page, line=line):
                argv = line.split()
                self.assertEqual(argv[2], "build/test")
                argv[2] = build
                r = run([a.strip("'") for a in argv] + ["-N"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotRegex(r.stdout, r"Total Tests: 0\b")


# Fenced blocks in these languages show a file or an output; "sh" blocks are commands, and each
# runs unless it is named below, by page and first line (without its comment), with the reason.
SHOWN = {"text", "xml", "cmake"}
NOT_RUN = {
    ("README.md", "tools/demo"):
        "the demo and the whole test run take minutes; tools/test runs the demo on its own build",
    ("README.md", "cmake -S . -B build/dev -DPLAYER_TESTS=OFF && cmake --build build/dev -j 4"):
        "the by-hand block: Readme runs it and checks what it installed",
    ("README.md", "cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel -j 4"):
        "a release build and every benchmark in full take minutes; ReadmeBench runs it with --smoke",
    ("docs/charset.md", "cmake -S . -B build/test -DPLAYER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"):
        "configures and builds the test tree; DocsCommands checks its ctest line",
    ("docs/ARCHITECTURE.md",
     "PLAYER_FULL_SWEEPS=1 ctest --test-dir build/test -R 'PowerLoss|CrashTest|FailureTest' -j4 --output-on-failure"):
        "the full sweeps and an hour of fuzzing are what CI leaves to a run by hand; DocsCommands checks its ctest line",
    ("docs/ARCHITECTURE.md", "tools/mutants --check --build-dir build/test"):
        "every planted fault takes an hour or more and changes the source tree meanwhile; CI runs a sample, and Usage runs --check",
}


@unittest.skipUnless(os.path.isdir(BIN), "PLAYER_BIN names no build folder")
class DocsBlocks(Workspace):
    def test_every_command_block_runs_as_written_unless_named_with_its_reason(self):
        named = set()
        for page, line, language, block in doc_blocks():
            with self.subTest(page=page, line=line):
                self.assertIn(language, SHOWN | {"sh"}, "a fenced block says neither sh nor what it shows")
                if language != "sh":
                    continue
                key = (page, block.splitlines()[0].split("#")[0].strip())
                if key in NOT_RUN:
                    named.add(key)
                    continue
                before = self.tree_status()
                r = run_doc_block(block, tempfile.mkdtemp(dir=self.tmp))
                self.assertRan(r)
                self.assertNotIn("Traceback", r.stdout + r.stderr)
                self.assertEqual(self.tree_status(), before, "the block left files in the source folder")
        self.assertEqual(set(NOT_RUN) - named, set(), "entries of NOT_RUN that name no block")

    def tree_status(self):
        """The source folder's changes as git sees them (none to compare outside a clone)."""
        r = run(["git", "-C", SOURCE_DIR, "status", "--porcelain", "--untracked-files=all"])
        return r.stdout if r.returncode == 0 else ""


# A command of the bench block that runs a benchmark: a bench program (directly or through the
# sandbox) or a bench script, with its arguments and comment.
BENCH_COMMAND = re.compile(r"^(?P<command>(?:tools/player-sandbox .* -- )?\S*(?:\bbench_\w+|bench/\w+\.sh))"
                           r"(?P<args>[^#]*?)\s*(?:#.*)?$")


def smoke_bench_block(block):
    """The README's bench block with --smoke after every benchmark: a program then takes no
    other argument (it makes its own tiny inputs), a script keeps its BIN_DIR. Every other line
    stays as written."""
    lines = []
    for line in block.splitlines():
        m = BENCH_COMMAND.match(line)
        if m:
            args = m.group("args") if m.group("command").endswith(".sh") else ""
            line = m.group("command") + " --smoke" + args
        lines.append(line)
    return "\n".join(lines) + "\n"


@unittest.skipUnless(os.path.isdir(BIN), "PLAYER_BIN names no build folder")
class ReadmeBench(Workspace):
    def test_the_bench_block_runs_as_written_with_smoke_runs(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            section = f.read().split("## Benchmarks", 1)[1]
        block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        script = smoke_bench_block(block)
        self.assertIn("\nbuild/rel/bin/bench_video_firmware_load --smoke\n", script)
        self.assertIn("tools/player-sandbox --state $work --bin build/rel/bin -- bench_member_copy --smoke\n", script)
        self.assertIn("\nbench/nor_install.sh --smoke build/rel/bin\n", script)
        self.assertRan(run_doc_block(script, self.tmp))


class ReadmeLinks(unittest.TestCase):
    def test_the_readme_links_every_page_under_docs_and_names_every_tool(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        for page in sorted(os.listdir(os.path.join(SOURCE_DIR, "docs"))):
            if page.endswith(".md"):
                self.assertIn("](docs/%s)" % page, readme)
        for tool in tool_names():
            self.assertIn("`tools/%s" % tool, readme)

    def test_the_readme_tools_table_shows_each_tool_as_its_help_does(self):
        """Every command of the table's first column is a usage line of the tool's --help (the
        line, or its start up to a parenthesis)."""
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            table = f.read().split("## Tools", 1)[1].split("\n## ", 1)[0]
        shown = set()
        for row in re.findall(r"^\| (`tools/.*?) \| ", table, re.M):
            for command in re.findall(r"`tools/([^`]*)`", row):
                name = command.split()[0]
                shown.add(name)
                r = run([os.path.join(TOOLS, name), "--help"])
                lines = [re.sub(r"^(?i:usage:)\s*", "", line).strip() for line in r.stdout.splitlines()
                         if re.match(r"(?i)(usage:\s*)?(tools/)?%s\b" % re.escape(name), line.strip())]
                lines = [re.sub(r"^tools/", "", line) for line in lines]
                with self.subTest(command=command):
                    self.assertTrue(any(line == command or line.startswith(command + " (") for line in lines),
                                    "--help says:\n%s" % "\n".join(lines))
        self.assertEqual(shown, set(tool_names()))

    def test_the_readme_runs_every_benchmark(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            benchmarks = f.read().split("## Benchmarks", 1)[1]
        with open(os.path.join(SOURCE_DIR, "bench", "CMakeLists.txt")) as f:
            programs = re.findall(r"add_executable\((bench_\w+)", f.read())
        self.assertIn("bench_osal", programs)
        for program in programs:
            self.assertTrue(re.search(r"\n(build/rel/bin/|tools/player-sandbox .* -- )%s " % program, benchmarks), program)
        for script in sorted(n for n in os.listdir(os.path.join(SOURCE_DIR, "bench")) if n.endswith(".sh")):
            self.assertIn("bench/%s build/rel/bin" % script, benchmarks)

    def test_the_architecture_page_names_every_folder_of_the_tree(self):
        """Every folder two levels down, but the test suites of the tests/<suite>/ row."""
        with open(os.path.join(SOURCE_DIR, "docs", "ARCHITECTURE.md")) as f:
            page = f.read()
        folders = set()
        for top in os.listdir(SOURCE_DIR):
            if os.path.isdir(os.path.join(SOURCE_DIR, top)) and top not in (".git", "build"):
                folders.add(top + "/")
                if top != "tests":
                    folders |= {"%s/%s/" % (top, sub) for sub in os.listdir(os.path.join(SOURCE_DIR, top))
                                if os.path.isdir(os.path.join(SOURCE_DIR, top, sub)) and sub != "__pycache__"}
        self.assertIn("io/udfaccess/", folders)
        for folder in sorted(folders):
            self.assertTrue(re.search(r"`(%s|%s)" % (re.escape(folder), re.escape(folder.split("/", 1)[-1])), page), folder)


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
        out = os.path.join(self.tmp, "out.bin")
        for tool, extra in (("nor-layout", []), ("nand-layout", []), ("nand-layout", ["--extract", "99"])):
            for path in (small, os.path.join(self.tmp, "missing.bin")):
                with self.subTest(tool=tool, extra=extra, path=path):
                    r = run([os.path.join(TOOLS, tool)] + extra + [path] + ([out] if extra else []))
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
        # Its build line too, as a new user runs it: a bounded number of jobs.
        self.assertRegex(block, r"cmake --build build/dev -j ?\d+\n")
        self.assertRan(run_doc_block(block, self.tmp, as_written=True))
        [work] = os.listdir(self.tmp)
        state = os.path.join(self.tmp, work, "player")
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
        # The table read here from the layout (docs/packages.md): each slot's six big-endian words
        # after its type and flags, and the checksum, the byte sum from the version on, that
        # nor-layout finds right.
        with open(os.path.join(state, "flash", "0"), "rb") as f:
            flash = f.read(288)
        for slot in range(8):
            entry = flash[32 + 32 * slot:64 + 32 * slot]
            if entry[0] != 0xFF:
                words = " ".join("0x%08x" % w for w in struct.unpack(">6I", entry[2:26]))
                self.assertRegex(r.stdout, r"\n +%d \S+ +%s\n" % (slot, words))
        self.assertEqual(struct.unpack(">I", flash[8:12])[0], sum(flash[12:288]) & 0xFFFFFFFF)
        self.assertRegex(r.stdout, r"\ntable checksum  0x%08x \(ok\)\n" % struct.unpack(">I", flash[8:12]))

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
        # The table's checksum, found right by nand-layout.
        r = run([os.path.join(TOOLS, "nand-layout"), os.path.join(state, "flash", "0")])
        self.assertRan(r)
        self.assertRegex(r.stdout, r"\ntable magic +KELMAR__\n")
        self.assertRegex(r.stdout, r"\ntable checksum +0x[0-9a-f]{8} \(ok\)\n")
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


class DemoFailure(Workspace):
    def test_a_failing_command_stops_the_demo_also_inside_a_value_it_takes(self):
        """A command that fails where the demo takes its value ($(...)) stops the demo as any
        other failing command does: "demo: FAILED", a failing status, no step after it."""
        bindir, fake = os.path.join(self.tmp, "bin"), os.path.join(self.tmp, "fake")
        os.mkdir(bindir)
        os.mkdir(fake)
        with open(os.path.join(bindir, "fwsetup"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "fwsetup"), 0o755)
        cases = [
            # (what, the command that fails, the failure's step, the first step that must not start)
            ("the user id before the first step", "id", "", "== 1. "),
            ("the first step's time, taken at the second", "bc", "The programs, already built", "== 2. "),
        ]
        for what, command, step, not_started in cases:
            with self.subTest(what):
                for name in os.listdir(fake):
                    os.remove(os.path.join(fake, name))
                with open(os.path.join(fake, command), "w") as f:
                    f.write("#!/bin/sh\nexit 3\n")
                os.chmod(os.path.join(fake, command), 0o755)
                work = os.path.join(self.tmp, "work-" + command)
                r = run([os.path.join(TOOLS, "demo"), "--bin", bindir, "--keep", work],
                        env=dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"]))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn('demo: FAILED in step "%s": a command exited with status 3' % step, r.stderr)
                self.assertEqual(r.stderr.count("demo: FAILED"), 1, r.stderr)
                self.assertNotIn(not_started, r.stdout)
                self.assertNotIn("demo: all steps passed", r.stdout)


if __name__ == "__main__":
    unittest.main()
