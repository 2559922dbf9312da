# support.py: helpers of the sandbox tests: run a command on the simulated player, build
# packages with mkpackage, temporary folders.
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sanitizers  # noqa: E402  (the sanitizers' rule for every program a test starts)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(SOURCE_DIR, "tools", "player-sandbox")
MKPACKAGE = os.path.join(SOURCE_DIR, "tools", "mkpackage")


def player(*args, state=None, options=(), input=None, env=None, report_expected=False):
    """Runs player-sandbox [--state STATE] OPTIONS -- ARGS; answers the CompletedProcess
    with bytes output. A sanitizer report in its output fails the test (AssertionError) unless
    report_expected. No time bound: the command must finish, and ctest's time-out of the test
    is the guard against a hang."""
    argv = [SANDBOX] + (["--state", state] if state else []) + list(options) + ["--"] + list(args)
    r = subprocess.run(argv, input=input, capture_output=True, env=env)
    return r if report_expected else sanitizers.check(r)


def sh(script, **kwargs):
    """Runs a shell script inside the player."""
    return player("sh", "-c", script, **kwargs)


def mkpackage(*args):
    return subprocess.run([MKPACKAGE] + list(args), capture_output=True, text=True)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class TempTestCase(unittest.TestCase):
    """A test case with a fresh folder self.tmp and a player state self.state inside it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sandbox-test.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.state = os.path.join(self.tmp, "state")
        self.root = os.path.join(self.state, "root")

    def calls(self):
        return read(os.path.join(self.root, "sim", "log", "calls.log"), "r").splitlines()

    def assertRan(self, result, status=0):
        self.assertEqual(result.returncode, status,
                         "stdout: %s\nstderr: %s" % (result.stdout, result.stderr))
