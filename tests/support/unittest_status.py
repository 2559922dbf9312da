#!/usr/bin/env python3
# unittest_status.py: runs a Python unittest suite and gives ctest its result by the status
# alone: 77 (the suites' SKIP_RETURN_CODE) for a run that passed with skipped cases, which
# unittest ends with status 0; any other status as the suite gave it, but a 77 of the suite's
# own is a failure (1), not a skip. A run that says it ran no test ("Ran 0 tests", or no such
# line at all: a script that never reached unittest.main()) fails, and so does a run whose
# output holds a sanitizer report. The suite and every program it starts run under the
# sanitizers' rule (sanitizers.py). The output passes through unchanged.
#   unittest_status.py COMMAND [ARG...]
import re
import subprocess
import sys

import sanitizers

SKIPPED = 77


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: unittest_status.py COMMAND [ARG...]\n")
        return 2
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=sanitizers.environment())
    summary = ran = report = None
    for line in child.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
        if re.match(rb"(OK|FAILED)\b", line):
            summary = line
        counted = re.match(rb"Ran (\d+) tests? in ", line)
        if counted:
            ran = int(counted.group(1))
        if report is None:
            report = sanitizers.report(line)
    status = child.wait()
    if status == SKIPPED or status < 0:
        return 1
    if report is not None:
        sys.stdout.write("unittest_status: a sanitizer report in the suite's output: %s\n" % report)
        return 1
    if status == 0 and not ran:
        sys.stdout.write("unittest_status: %s\n" % ("the suite ran no test" if ran == 0 else
                                                    "no \"Ran N tests\" line: the suite never ran its tests"))
        return 1
    if status == 0 and summary is not None and re.match(rb"OK \([^)]*\bskipped=[1-9]", summary):
        return SKIPPED
    return status


if __name__ == "__main__":
    sys.exit(main())
