#!/bin/sh
# expect_run.sh STATUS REGEX -- COMMAND [ARGS...]: runs the command, shows its output, and
# passes only when it exits with STATUS, its output matches the extended regular expression
# REGEX and holds no sanitizer report (a CTest pass pattern alone would ignore both). The
# command runs under the sanitizers' rule (tools/lib/sanitizers: their exit codes, merged into
# the option variables after what they hold; its report line is the pattern of a report).
[ $# -ge 4 ] && [ "$3" = -- ] || { echo "usage: expect_run.sh STATUS REGEX -- COMMAND [ARGS...]" >&2; exit 2; }
expected=$1 pattern=$2
shift 3
lib="$(dirname "$0")/../../tools/lib"
. "$lib/sanitizers.sh"
player_sanitizers "$lib/sanitizers" || { echo "expect_run: no sanitizers' rule" >&2; exit 2; }
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
status=0
"$@" > "$out" 2>&1 || status=$?
cat "$out"
failed=0
if [ "$status" -ne "$expected" ]; then
  echo "expect_run: exit status $status, expected $expected" >&2
  failed=1
fi
if ! grep -Eq -- "$pattern" "$out"; then
  echo "expect_run: no line matches: $pattern" >&2
  failed=1
fi
if grep -Eq -- "$player_sanitizer_report" "$out"; then
  echo "expect_run: a sanitizer report" >&2
  failed=1
fi
exit "$failed"
