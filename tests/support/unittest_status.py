#!/usr/bin/env python3
# unittest_status.py: runs a Python unittest suite and gives ctest its result by the status
# alone: 77 (the suites' SKIP_RETURN_CODE) for a run that passed with skipped cases, which
# unittest ends with status 0; any other status as the suite gave it, but a 77 of the suite's
# own is a failure (1), not a skip. The output passes through unchanged.
#   unittest_status.py COMMAND [ARG...]
import re
import subprocess
import sys

SKIPPED = 77


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: unittest_status.py COMMAND [ARG...]\n")
        return 2
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    summary = None
    for line in child.stdout:
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
        if re.match(rb"(OK|FAILED)\b", line):
            summary = line
    status = child.wait()
    if status == SKIPPED or status < 0:
        return 1
    if status == 0 and summary is not None and re.match(rb"OK \([^)]*\bskipped=[1-9]", summary):
        return SKIPPED
    return status


if __name__ == "__main__":
    sys.exit(main())
