"""tools/mutants on a small tree of its own: a runner killed mid-build or mid-test leaves neither a
planted file nor a program built from one, and only a failure of a named test that passed on the
unchanged tree, repeated on a second run with the fault, counts as caught; --check finds an entry
naming a test or target the build lacks; a folder of the other sanitizer is refused untouched; and
tools/test's first step restores a killed run's file whatever the variables. The tree's build step and test wait, with the fault planted, on
gates this test opens, so that each kill lands where it is meant to."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

CMAKE = """cmake_minimum_required(VERSION 3.20)
project(fake NONE)
enable_testing()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/value.txt
                   COMMAND sh ${CMAKE_SOURCE_DIR}/compile.sh ${CMAKE_SOURCE_DIR}/value.src ${CMAKE_BINARY_DIR}/value.txt
                   DEPENDS ${CMAKE_SOURCE_DIR}/value.src)
add_custom_target(value DEPENDS ${CMAKE_BINARY_DIR}/value.txt)
add_test(NAME fake.check COMMAND sh ${CMAKE_SOURCE_DIR}/check.sh ${CMAKE_BINARY_DIR}/value.txt test)
add_test(NAME fake.hang COMMAND sh ${CMAKE_SOURCE_DIR}/check.sh ${CMAKE_BINARY_DIR}/value.txt never)
set_tests_properties(fake.hang PROPERTIES TIMEOUT 5)
add_test(NAME fake.broken COMMAND false)
add_test(NAME fake.flaky COMMAND sh ${CMAKE_SOURCE_DIR}/flaky.sh ${CMAKE_BINARY_DIR}/value.txt)
if(PLAYER_TSAN)
  add_test(NAME fake.threaded COMMAND sh ${CMAKE_SOURCE_DIR}/check.sh ${CMAKE_BINARY_DIR}/value.txt test)
else()
  add_test(NAME fake.threaded COMMAND false)
  set_tests_properties(fake.threaded PROPERTIES LABELS threaded)
endif()
"""
# With the fault planted, each step says it is held (its pid in GATE/held.STEP) and waits for
# GATE/open.STEP.
HOLD = """hold() {
  if grep -q bad "$1"; then
    echo $$ > "$GATE/held.$2.tmp" && mv "$GATE/held.$2.tmp" "$GATE/held.$2"
    while [ ! -e "$GATE/open.$2" ]; do sleep 0.02; done
  fi
}
"""
FILES = {
    "CMakeLists.txt": CMAKE,
    "compile.sh": HOLD + 'hold "$1" build\ncp "$1" "$2"\n',
    "check.sh": HOLD + 'hold "$1" "$2"\ngrep -q good "$1"\n',
    # With the fault, fails at its first run only.
    "flaky.sh": 'if grep -q bad "$1" && [ ! -e "$GATE/flaked" ]; then touch "$GATE/flaked"; exit 1; fi\n',
    "value.src": "good\n",
    "other.src": "a\nb\none\n",
    "tools/mutants.d/fake.txt": """name: planted
file: value.src
find: good
replace: bad
build: value
test: fake.check

name: fails-unchanged
file: value.src
find: good
replace: bad
build: value
test: fake.broken

name: unseen
file: other.src
find: one
replace: two
build: value
test: fake.check

name: flaky
file: value.src
find: good
replace: bad
build: value
test: fake.flaky

name: hangs
file: value.src
find: good
replace: bad
build: value
test: fake.hang

name: threaded
file: value.src
find: good
replace: bad
build: value
test: fake.threaded
sanitizer: thread
""",
}


def gone(pid):
    """Whether the process has ended (a zombie not yet reaped counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Runner(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="mutants-test-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        self.gate = os.path.join(self.tree, "gate")
        for name, text in FILES.items():
            path = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.tree, "tools", "lib"))
        shutil.copy(os.path.join(TOOLS, "mutants"), os.path.join(self.tree, "tools"))
        shutil.copy(os.path.join(TOOLS, "lib", "mutants.sh"), os.path.join(self.tree, "tools", "lib"))
        os.mkdir(self.gate)
        with open(os.path.join(self.tree, ".gitignore"), "w") as f:
            f.write("build/\ngate/\n/.mutants-journal*\n")
        for argv in (["init", "-q"], ["add", "."],
                     ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "tree"]):
            subprocess.run(["git", "-C", self.tree] + argv, check=True)
        self.env = dict(os.environ, GATE=self.gate)
        self.env.pop("PLAYER_MUTANTS_RUN", None)

    def mutants(self, *args):
        return subprocess.run([os.path.join(self.tree, "tools", "mutants"), "--jobs", "1"] + list(args),
                              cwd=self.tree, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)

    def open_gate(self, step):
        open(os.path.join(self.gate, "open." + step), "w").close()

    def start_held(self, step, build_dir):
        """A runner of the entry "planted", once its build or its test with the fault waits on the
        gate; the pid of the waiting step."""
        if step == "test":
            self.open_gate("build")
        runner = subprocess.Popen([os.path.join(self.tree, "tools", "mutants"), "--jobs", "1",
                                   "--build-dir", build_dir, "planted"], cwd=self.tree, env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True)
        self.addCleanup(self.reap, runner)
        held = os.path.join(self.gate, "held." + step)
        while not os.path.exists(held):
            if runner.poll() is not None:
                self.fail("the runner ended before its %s was held:\n%s" % (step, runner.stdout.read()))
            time.sleep(0.02)
        with open(held) as f:
            return runner, int(f.read())

    def reap(self, runner):
        self.open_gate("build")
        self.open_gate("test")
        if runner.poll() is None:
            runner.kill()
            runner.communicate()

    def read(self, *path):
        with open(os.path.join(self.tree, *path)) as f:
            return f.read()

    def assert_clean(self):
        r = subprocess.run(["git", "-C", self.tree, "status", "--porcelain"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(r.stdout, "")

    def assert_rebuilt(self, build_dir, held_pid):
        """The held step is gone, its gate opened none the less, and a build of the folder makes
        the program of the restored source."""
        self.assertTrue(gone(held_pid), "the held step of the planted file still runs")
        self.open_gate("build")
        self.open_gate("test")
        subprocess.run(["cmake", "--build", build_dir, "--target", "value"], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertEqual(self.read(build_dir, "value.txt"), "good\n")

    def test_a_run_killed_outright_is_mended_by_any_next_run(self):
        # Mid-build, mended by a listing with another build folder; mid-test, by a check.
        for step, next_run in (("build", ["--list", "--build-dir", "build/other"]), ("test", ["--check"])):
            with self.subTest(step=step):
                for f in os.listdir(self.gate):
                    os.remove(os.path.join(self.gate, f))
                build_dir = os.path.join(self.tree, "build", step)
                runner, held = self.start_held(step, build_dir)
                runner.kill()
                runner.communicate()
                self.assertEqual(self.read("value.src"), "bad\n")
                r = self.mutants(*next_run)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("value.src restored", r.stdout)
                self.assert_clean()
                self.assert_rebuilt(build_dir, held)
                # Restored once: the run after says nothing of it.
                self.assertNotIn("restored", self.mutants("--list").stdout)

    def test_a_terminated_run_stops_every_program_before_it_restores(self):
        build_dir = os.path.join(self.tree, "build", "term")
        runner, held = self.start_held("build", build_dir)
        runner.send_signal(signal.SIGTERM)
        out = runner.communicate()[0]
        self.assertEqual(runner.returncode, 1, out)
        self.assertIn("stopped by SIGTERM", out)
        self.assert_clean()
        self.assert_rebuilt(build_dir, held)
        self.assertNotIn("restored", self.mutants("--list").stdout)

    def test_only_a_named_test_that_passed_unchanged_catches(self):
        self.open_gate("build")
        self.open_gate("test")
        r = self.mutants("--build-dir", "build/verdicts", "planted", "fails-unchanged", "unseen", "hangs", "flaky")
        self.assertEqual(r.returncode, 1, r.stdout)
        lines = {line.split(":", 1)[0]: line for line in r.stdout.splitlines()}
        self.assertIn("caught by fake.check", lines["planted"])
        self.assertIn("ERROR: with value.src:1 changed, test fake.flaky failed once and not again (passed",
                      lines["flaky"])
        self.assertIn("ERROR: test fake.broken not passed on the unchanged tree", lines["fails-unchanged"])
        self.assertIn("SURVIVED: fake.check passed with other.src:3 changed", lines["unseen"])
        self.assertIn("ERROR: with value.src:1 changed, test fake.hang did not run to an end (timeout",
                      lines["hangs"])
        self.assertIn("1 caught, 1 survived, 3 could not be run, of 5", r.stdout)
        self.assert_clean()
        self.assertEqual(self.read("build", "verdicts", "value.txt"), "good\n")

    def configure(self, build_dir, *options):
        subprocess.run(["cmake", "--no-warn-unused-cli", "-S", self.tree, "-B", os.path.join(self.tree, build_dir)]
                       + list(options),
                       check=True, stdout=subprocess.DEVNULL)

    def player_mutants(self, **variables):
        """tools/test's first step (tools/lib/mutants.sh's player_mutants): (status, stdout, stderr)."""
        r = subprocess.run(["bash", "-c", '. "$1" && player_mutants', "-",
                            os.path.join(self.tree, "tools", "lib", "mutants.sh")],
                           env=dict(self.env, **variables), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return r.returncode, r.stdout, r.stderr

    def test_check_finds_tests_and_targets_the_build_lacks(self):
        self.configure("build/c", "-DPLAYER_SANITIZE=ON")
        with open(os.path.join(self.tree, "tools", "mutants.d", "more.txt"), "w") as f:
            f.write("name: no-test\nfile: value.src\nfind: good\nreplace: bad\nbuild: value\ntest: fake.gone\n\n"
                    "name: no-target\nfile: value.src\nfind: good\nreplace: bad\nbuild: value gone\ntest: fake.check\n\n"
                    # Not labelled "threaded": it never runs under ThreadSanitizer.
                    "name: unthreaded\nfile: value.src\nfind: good\nreplace: bad\nbuild: value\ntest: fake.check\n"
                    "sanitizer: thread\n")
        r = self.mutants("--check", "--build-dir", "build/c")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("entry no-test: the test fake.gone is not among the tests of", r.stdout)
        self.assertIn("entry no-target: the build target gone is not among the targets of", r.stdout)
        self.assertIn("entry unthreaded: the test fake.check is not among the tests labelled threaded of", r.stdout)
        self.assertIn("9 entries checked (the list and against %s), 3 bad" % os.path.join(self.tree, "build", "c"),
                      r.stdout)
        # A ThreadSanitizer folder given: the thread entries are looked for there.
        self.configure("build/ct", "-DPLAYER_TSAN=ON")
        r = self.mutants("--check", "--build-dir", "build/c", "--tsan-build-dir", "build/ct", "threaded", "unthreaded")
        self.assertEqual(r.returncode, 0, r.stdout)
        # Without a build folder, only the list.
        r = self.mutants("--check")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("9 entries checked (the list), 0 bad", r.stdout)
        self.assert_clean_but("tools/mutants.d/more.txt")

    def assert_clean_but(self, *paths):
        r = subprocess.run(["git", "-C", self.tree, "status", "--porcelain"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(r.stdout, "".join("?? %s\n" % p for p in paths))

    def test_a_folder_of_the_other_sanitizer_is_refused_with_nothing_written_into_it(self):
        self.open_gate("build")
        self.open_gate("test")
        self.configure("build/t", "-DPLAYER_TSAN=ON")
        self.configure("build/a", "-DPLAYER_SANITIZE=ON")

        def snapshot(folder):
            found = {}
            for at, _, files in os.walk(os.path.join(self.tree, folder)):
                for name in files:
                    path = os.path.join(at, name)
                    with open(path, "rb") as f:
                        found[path] = (os.stat(path).st_mtime_ns, f.read())
            return found

        before = {folder: snapshot(folder) for folder in ("build/t", "build/a")}
        before["build/s"] = {}
        tsan_folder = "build/t is configured with PLAYER_TSAN=ON (its CMakeCache.txt)"
        address_folder = "build/a is configured with PLAYER_SANITIZE=ON (its CMakeCache.txt)"
        for args, folder, message in (
                (["--build-dir", "build/t", "planted"], "build/t", tsan_folder),
                (["--build-dir", "build/x", "--tsan-build-dir", "build/a", "threaded"], "build/a", address_folder),
                (["--check", "--build-dir", "build/t"], "build/t", tsan_folder),
                (["--build-dir", "build/s", "--tsan-build-dir", "build/s", "threaded"], "build/s",
                 "need build folders of their own")):
            with self.subTest(args=args):
                r = self.mutants(*args)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertEqual(snapshot(folder), before[folder])
                self.assertEqual(self.read("value.src"), "good\n")
        # The folders still serve their own sanitizer.
        r = self.mutants("--build-dir", "build/a", "--tsan-build-dir", "build/t", "planted", "threaded")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assert_clean()

    def test_tools_tests_first_step_restores_a_killed_runs_file_whatever_the_variables(self):
        build_dir = os.path.join(self.tree, "build", "first")
        for variable in ("4", None):
            with self.subTest(PLAYER_MUTANTS=variable):
                for f in os.listdir(self.gate):
                    os.remove(os.path.join(self.gate, f))
                runner, held = self.start_held("build", build_dir)
                runner.kill()
                runner.communicate()
                self.assertEqual(self.read("value.src"), "bad\n")
                variables = {} if variable is None else {"PLAYER_MUTANTS": variable}
                status, out, err = self.player_mutants(**variables)
                self.assertEqual((status, out), (0, (variable or "3") + "\n"), err)
                self.assertIn("value.src restored", err)
                self.assert_clean()
                self.assert_rebuilt(build_dir, held)
        # While a live run holds the tree, tools/test builds nothing from it: it refuses, and
        # leaves that run's file to it.
        for f in os.listdir(self.gate):
            os.remove(os.path.join(self.gate, f))
        runner, held = self.start_held("build", build_dir)
        status, out, err = self.player_mutants(PLAYER_MUTANTS="0")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("another run of this tree holds", err)
        self.assertEqual(self.read("value.src"), "bad\n")
        self.open_gate("build")
        self.open_gate("test")
        out = runner.communicate()[0]
        self.assertEqual(runner.returncode, 0, out)
        self.assert_clean()

    def test_a_thread_sanitizer_entry_is_built_and_tested_in_its_own_folder(self):
        self.open_gate("build")
        self.open_gate("test")
        for args, tsan_dir in ((["--build-dir", "build/a", "--tsan-build-dir", "build/t"], "build/t"),
                               (["--build-dir", "build/b"], "build/b-tsan")):
            with self.subTest(args=args):
                r = self.mutants(*args, "threaded")
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("threaded: caught by fake.threaded", r.stdout)
                self.assertEqual(self.read(tsan_dir, "value.txt"), "good\n")
                self.assertFalse(os.path.exists(os.path.join(self.tree, args[1], "value.txt")))
                self.assert_clean()
        # The address build has no such test: the entry cannot be run there.
        with open(os.path.join(self.tree, "tools", "mutants.d", "fake.txt")) as f:
            listed = f.read()
        with open(os.path.join(self.tree, "tools", "mutants.d", "fake.txt"), "w") as f:
            f.write(listed.replace("sanitizer: thread", "sanitizer: address"))
        r = self.mutants("--build-dir", "build/a", "threaded")
        self.assertIn("ERROR: test fake.threaded not passed on the unchanged tree (failed", r.stdout)
        with open(os.path.join(self.tree, "tools", "mutants.d", "fake.txt"), "w") as f:
            f.write(listed.replace("sanitizer: thread", "sanitizer: memory"))
        r = self.mutants("--check")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("sanitizer: is memory, not one of address/thread", r.stdout)


class SampleSize(unittest.TestCase):
    """CI's sample: 3 planted faults, 5 once the list holds more than 100, PLAYER_MUTANTS first."""

    def test_the_sample_grows_past_100_entries(self):
        tree = tempfile.mkdtemp(prefix="mutants-test-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "tools", "mutants.d"))
        os.makedirs(os.path.join(tree, "tools", "lib"))
        shutil.copy(os.path.join(TOOLS, "mutants"), os.path.join(tree, "tools"))
        shutil.copy(os.path.join(TOOLS, "lib", "mutants.sh"), os.path.join(tree, "tools", "lib"))
        env = {k: v for k, v in os.environ.items() if k not in ("PLAYER_MUTANTS", "PLAYER_MUTANTS_RUN")}
        for entries, variable, expected in ((100, None, "3"), (101, None, "5"), (101, "0", "0"), (100, "4", "4"),
                                            (101, "", "5")):
            with self.subTest(entries=entries, variable=variable):
                with open(os.path.join(tree, "tools", "mutants.d", "a.txt"), "w") as f:
                    f.write("\n".join("name: e%d\nfile: f\nfind: x\nreplace: y\nbuild: t\ntest: t\n" % n
                                      for n in range(entries)))
                run_env = dict(env) if variable is None else dict(env, PLAYER_MUTANTS=variable)
                r = subprocess.run(["bash", "-c", '. "$1" && player_mutants', "-",
                                    os.path.join(tree, "tools", "lib", "mutants.sh")],
                                   env=run_env, stdout=subprocess.PIPE, text=True)
                self.assertEqual((r.returncode, r.stdout), (0, expected + "\n"))


if __name__ == "__main__":
    unittest.main()
