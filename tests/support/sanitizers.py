# sanitizers.py: the sanitizers' rule (tools/lib/sanitizers) for the Python suites: the exit
# codes every program a test starts runs with, merged into the environment, and the scan of a
# child's output for a report, which fails the test whatever the child's status.
import os
import re

RULE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "tools", "lib", "sanitizers")


def _read():
    options, report = [], None
    with open(RULE) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, value = line.partition(" ")
            if name == "report":
                report = re.compile(value)
            elif name.endswith("_OPTIONS"):
                options.append((name, value))
    if report is None or len(options) != 3:
        raise RuntimeError("%s: the three sanitizers' options and the report line are needed" % RULE)
    return options, report


OPTIONS, REPORT = _read()
# The exit code of each sanitizer by its option variable.
CODES = {name: int(re.search(r"(?:^|:)exitcode=(\d+)", value).group(1)) for name, value in OPTIONS}


def environment(env=None):
    """env (default os.environ) as a new dict with the rule's options after what each of their
    variables holds, so that they win over any of the same name before them."""
    out = dict(os.environ if env is None else env)
    for name, ours in OPTIONS:
        value = out.get(name, "")
        if value and value != ours and not value.endswith(":" + ours):
            value += ":" + ours
        out[name] = value or ours
    return out


def apply():
    """Merges the options into this process's environment, so that every child inherits them."""
    os.environ.update(environment())


def report(*outputs):
    """The first line of the outputs (str or bytes) that holds a sanitizer report, or None."""
    for output in outputs:
        if isinstance(output, bytes):
            output = output.decode(errors="replace")
        for line in (output or "").splitlines():
            if REPORT.search(line):
                return line
    return None


def check(result, what=None):
    """Raises AssertionError (a test failure) when the CompletedProcess result's output holds a
    sanitizer report; answers result."""
    line = report(result.stdout, result.stderr)
    if line is not None:
        err = result.stderr.decode(errors="replace") if isinstance(result.stderr, bytes) else result.stderr
        raise AssertionError("a sanitizer report in the output of %s (status %s): %s\nits standard error:\n%s"
                             % (what or result.args, result.returncode, line, err))
    return result


# A suite that imports this module runs every child under the rule, however it starts it.
apply()
