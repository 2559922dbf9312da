#!/usr/bin/env python3
# test_scripts.py: the suites' helper scripts against what their callers rely on:
# expect_run.sh passes only on the status, a matching line and no sanitizer report; mkedid.py
# writes its four fixtures with the checksums and block map they claim; a skip reaches ctest
# by the status alone (unittest_status.py, skip_status.cmake and every test's registration); a
# suite that ran no test fails; the sanitizers' rule (sanitizers.py, expect_run.sh).
#   test_scripts.py SOURCE_DIR   (PLAYER_CMAKE, PLAYER_CTEST and PLAYER_BUILD_DIR: the build to check)
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = None


class ExpectRun(unittest.TestCase):
    def expect_run(self, *args):
        script = os.path.join(ROOT, "tests", "support", "expect_run.sh")
        return subprocess.run([script] + list(args), capture_output=True, text=True, timeout=60)

    def test_status_line_and_sanitizer_reports(self):
        reports = ["==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
                   "==12==ERROR: LeakSanitizer: detected memory leaks",
                   "WARNING: ThreadSanitizer: data race\n==12==ERROR: ThreadSanitizer: SEGV",
                   "x.cpp:3:5: runtime error: signed integer overflow",
                   "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:5"]
        cases = [
            # (what, expected status, pattern, shell command, expect_run's status)
            ("all as expected", "0", "^hello$", "echo hello", 0),
            ("the expected failure status", "3", "hello", "echo hello; exit 3", 0),
            ("another status", "0", "hello", "echo hello; exit 3", 1),
            ("success where a failure is expected", "2", "hello", "echo hello", 1),
            ("killed by a signal", "0", "hello", "echo hello; kill -9 $$", 1),
            ("no matching line", "0", "^bye$", "echo hello", 1),
            ("the line on standard error", "0", "^hello$", "echo hello >&2", 0),
            ("an extended expression", "0", "^a+b$", "echo aaab", 0),
            ("a pattern that starts with a dash", "0", "-x", "echo -x", 0),
        ] + [("report on standard error: " + r.split("\n")[-1], "0", "hello", "echo hello; echo '%s' >&2" % r, 1)
             for r in reports] + [
            ("report on standard output", "0", "hello", "echo hello; echo '%s'" % reports[0], 1),
        ]
        for what, status, pattern, command, want in cases:
            with self.subTest(what):
                r = self.expect_run(status, pattern, "--", "sh", "-c", command)
                self.assertEqual(r.returncode, want, r.stdout + r.stderr)
                self.assertIn("hello" if "hello" in command else command.split()[-1], r.stdout + r.stderr)

    def test_usage(self):
        for args in [[], ["0", "x", "sh"], ["0", "x", "sh", "-c", "true"], ["0", "x", "-", "true"]]:
            with self.subTest(args=args):
                r = self.expect_run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: expect_run.sh", r.stderr)


class Sanitizers(unittest.TestCase):
    def test_the_rule_merges_after_the_options_set_and_a_report_fails_whatever_the_status(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
        import sanitizers
        self.assertEqual(sorted(sanitizers.CODES), ["ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"])
        codes = set(sanitizers.CODES.values())
        self.assertEqual(len(codes), 3)
        self.assertFalse(codes & {0, 1, 2, 77, 126, 127}, "a status programs or the suites use")
        asan = dict(sanitizers.OPTIONS)["ASAN_OPTIONS"]
        env = sanitizers.environment({"ASAN_OPTIONS": "quarantine_size_mb=1", "OTHER": "x"})
        self.assertEqual(env["ASAN_OPTIONS"], "quarantine_size_mb=1:" + asan)
        self.assertEqual(env["OTHER"], "x")
        self.assertEqual(sanitizers.environment(env), env, "merged once")
        self.assertEqual(env["UBSAN_OPTIONS"], dict(sanitizers.OPTIONS)["UBSAN_OPTIONS"])
        # The same merge in the shell helper expect_run.sh and tools/demo source.
        shell = subprocess.run(["sh", "-c", '. "$1/sanitizers.sh" && player_sanitizers "$1/sanitizers" && '
                                'echo "$ASAN_OPTIONS" && echo "$UBSAN_OPTIONS" && echo "$player_sanitizer_report"',
                                "-", os.path.join(ROOT, "tools", "lib")],
                               capture_output=True, text=True, env={"ASAN_OPTIONS": "quarantine_size_mb=1",
                                                                    "PATH": os.environ["PATH"]})
        self.assertEqual(shell.stdout.splitlines(), [env["ASAN_OPTIONS"], env["UBSAN_OPTIONS"],
                                                     sanitizers.REPORT.pattern], shell.stderr)
        completed = subprocess.CompletedProcess
        cases = [
            # (what, status, stdout, stderr, fails)
            ("a clean refusal", 1, "", "ERROR: no such file\n", False),
            ("a report on standard error, refusal status", 1, "", "==9==ERROR: AddressSanitizer: double-free\n", True),
            ("a report on standard output, status 0", 0, b"a.c:1:2: runtime error: overflow\n", b"", True),
            ("a data race", 0, "", "WARNING: ThreadSanitizer: data race (pid=3)\n", True),
            ("a leak", 1, "", "==9==ERROR: LeakSanitizer: detected memory leaks\n", True),
            ("output not captured", 0, None, None, False),
        ]
        for what, status, out, err, fails in cases:
            with self.subTest(what):
                result = completed(["prog"], status, out, err)
                if fails:
                    with self.assertRaisesRegex(AssertionError, r"a sanitizer report in the output of \['prog'\]"):
                        sanitizers.check(result)
                else:
                    self.assertIs(sanitizers.check(result), result)


class MkEdid(unittest.TestCase):
    def test_fixtures(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(ROOT, "tests", "support", "mkedid.py")
            self.assertNotEqual(subprocess.run([sys.executable, script], capture_output=True).returncode, 0)
            subprocess.run([sys.executable, script, d], check=True)
            files = {}
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    files[name] = f.read()
        self.assertEqual({n: len(b) for n, b in files.items()},
                         {"hdmi_tv.bin": 256, "dvi_monitor.bin": 128, "tv_3ext.bin": 512, "bad_checksum.bin": 256})
        header = bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0])
        for name, data in files.items():
            with self.subTest(name):
                self.assertEqual(data[:8], header)
                self.assertEqual(data[126], len(data) // 128 - 1, "extension count")
                sums = [sum(data[i:i + 128]) % 256 for i in range(0, len(data), 128)]
                if name != "bad_checksum.bin":
                    self.assertEqual(sums, [0] * len(sums))
                else:
                    self.assertNotEqual(sums[0], 0)
                    self.assertEqual(sums[1:], [0])
                    good = files["hdmi_tv.bin"]
                    self.assertEqual([i for i in range(256) if data[i] != good[i]], [127])
        three = files["tv_3ext.bin"]
        self.assertEqual(list(three[128:131]), [0xF0, 0x02, 0x02])  # the block map: CTA in blocks 2 and 3
        self.assertEqual([three[128 * i] for i in (1, 2, 3)], [0xF0, 0x02, 0x02])
        self.assertEqual(files["hdmi_tv.bin"][128], 0x02)
        self.assertEqual(files["dvi_monitor.bin"][20] & 0x80, 0x80, "a digital input")


class SkipStatus(unittest.TestCase):
    def run_status(self, body):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "child.py"), "w") as f:
                f.write("import sys, unittest\n" + body)
            script = os.path.join(ROOT, "tests", "support", "unittest_status.py")
            return subprocess.run([sys.executable, script, sys.executable, "child.py"], cwd=tmp,
                                  capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=1"))

    def test_unittest_status(self):
        main = "unittest.main()\n"
        cases = [
            # (what, the child, the status ctest gets)
            ("a pass", "class T(unittest.TestCase):\n def test_a(self): pass\n" + main, 0),
            ("a skip", "class T(unittest.TestCase):\n def test_a(self): self.skipTest('no tool')\n" + main, 77),
            ("a skip beside a pass", "class T(unittest.TestCase):\n def test_a(self): self.skipTest('no')\n"
             " def test_b(self): pass\n" + main, 77),
            ("a skip beside a failure", "class T(unittest.TestCase):\n def test_a(self): self.skipTest('no')\n"
             " def test_b(self): self.fail('planned')\n" + main, 1),
            ("a skip line, then a failing status", "print('OK (skipped=1)')\nsys.exit(1)\n", 1),
            ("a skip, then a crash", "class T(unittest.TestCase):\n def test_a(self): self.skipTest('no')\n"
             "unittest.main(exit=False)\nimport os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", 1),
            ("a status of 77 of the suite's own", "sys.exit(77)\n", 1),
            # A script that never reached unittest.main() says nothing and ends with 0.
            ("no \"Ran\" line", "class T(unittest.TestCase):\n def test_a(self): pass\n", 1),
            ("no test run", "unittest.main()\n", 1),
            ("a report in the suite's output, all passed",
             "class T(unittest.TestCase):\n def test_a(self): print('x.cpp:3:5: runtime error: shift')\n" + main, 1),
            ("the sanitizers' rule reaches the suite's children",
             "import subprocess\nclass T(unittest.TestCase):\n def test_a(self):\n"
             "  out = subprocess.run(['sh', '-c', 'echo $ASAN_OPTIONS'], capture_output=True, text=True).stdout\n"
             "  self.assertRegex(out, r'^quarantine_size_mb=1:exitcode=[0-9]+\\n$')\n" + main, 0),
        ]
        for what, body, status in cases:
            with self.subTest(what):
                r = self.run_status(body)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        r = self.run_status(cases[1][1])
        self.assertIn("Ran 1 test in", r.stdout)
        self.assertIn("OK (skipped=1)", r.stdout)

    def test_discovered_cases_get_the_skip_status_or_the_build_fails(self):
        pattern = r"SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]"

        def case(name, props):
            return ("add_test([=[s.%s]=]  /b/s_tests [==[--gtest_filter=%s]==] --gtest_also_run_disabled_tests)\n"
                    "set_tests_properties([=[s.%s]=]  PROPERTIES WORKING_DIRECTORY /b %s)\n" % (name, name, name, props))
        listing_end = "set(  s_tests_TESTS s.A.B s.A.C)\n"
        cases = [
            # (what, the listing, the listing written or None for a failure)
            ("two cases", case("A.B", pattern + " LABELS threaded") + case("A.C", pattern) + listing_end,
             case("A.B", "SKIP_RETURN_CODE 77 LABELS threaded") + case("A.C", "SKIP_RETURN_CODE 77") + listing_end),
            ("a case without the pattern", case("A.B", pattern) + case("A.C", "") + listing_end, None),
            ("a pattern of another form", case("A.B", r'SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"') + listing_end, None),
            ("one more pattern from the properties",
             case("A.B", pattern + " SKIP_REGULAR_EXPRESSION [==[skip]==]") + listing_end, None),
            ("no case", listing_end, None),
        ]
        script = os.path.join(ROOT, "tests", "support", "skip_status.cmake")
        for what, listing, written in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                listed, out = os.path.join(tmp, "s[1]_tests.cmake"), os.path.join(tmp, "s[1]_tests_status.cmake")
                with open(listed, "w") as f:
                    f.write(listing)
                with open(out, "w") as f:
                    f.write("a stale listing\n")
                r = subprocess.run([os.environ.get("PLAYER_CMAKE", "cmake"), "-D", "CASES=" + listed, "-D", "OUT=" + out,
                                    "-D", "STATUS=77", "-P", script], capture_output=True, text=True, timeout=60)
                if written is None:
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("not of the form expected", " ".join(r.stderr.split()))
                    self.assertFalse(os.path.exists(out), "a failed step leaves no listing to include")
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    with open(out) as f:
                        self.assertEqual(f.read(), written)

    def test_every_test_tells_a_skip_by_its_status(self):
        listing = subprocess.run([os.environ["PLAYER_CTEST"], "--test-dir", os.environ["PLAYER_BUILD_DIR"],
                                  "--show-only=json-v1"], capture_output=True, text=True, timeout=300, check=True)
        tests = json.loads(listing.stdout)["tests"]
        gtest_cases = 0
        for t in tests:
            command = t.get("command", [])
            props = {p["name"]: p["value"] for p in t.get("properties", [])}
            with self.subTest(t["name"]):
                self.assertFalse(props.get("SKIP_REGULAR_EXPRESSION"), "a skip pattern outranks a failing status")
                if any(a.startswith("--gtest_filter=") for a in command):
                    gtest_cases += 1
                    self.assertEqual(props.get("SKIP_RETURN_CODE"), 77)
                if "unittest" in command or any(a.endswith("unittest_status.py") for a in command):
                    self.assertTrue(any(a.endswith("unittest_status.py") for a in command), command)
                    self.assertEqual(props.get("SKIP_RETURN_CODE"), 77)
        self.assertGreater(gtest_cases, 0)


if __name__ == "__main__":
    ROOT = sys.argv[1]
    unittest.main(argv=sys.argv[:1])
