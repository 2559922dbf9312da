#!/usr/bin/env bash
# nor_install.sh: times a NOR installation of a package with a 32 MiB kernel image on the
# simulated player against `tar -xOf | dd conv=notrunc` of the same member into the same
# kind of flash file, in one run, and the same copy with synchronous writes (oflag=sync, as the
# installer writes), and prints last the ratio to that synchronous copy and its goal (at or
# below 1.1x). fwsetup runs with its real waits (the 5-second wait before the verdict's reboot
# among them). Usage: nor_install.sh [--smoke] BIN_DIR
# --smoke: a 300 KiB kernel on an 8 MiB flash; checks that both copies hold the member's bytes
# (read back with tar -xOf) and judges no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=false
[ "${1:-}" = --smoke ] && { smoke=true; shift; }
[ $# -eq 1 ] || { echo "usage: nor_install.sh [--smoke] BIN_DIR" >&2; exit 2; }
bin=$1
work=$(mktemp -d /tmp/nor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
if $smoke; then flash=8M kernel=300K; else flash=64M kernel=32M; fi
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nor "$flash:64K:1" -- "${@:2}"; }
now() { date +%s.%N; }

cat > "$work/configuration.xml" <<'XML'
<packageFile><info><version>0.0.1</version></info><package><flash>
<image type="linuxKernel"><fileName>vmlinux.bin</fileName><targetAddress>0x80100000</targetAddress></image>
</flash></package></packageFile>
XML
"$root/tools/mkpackage" -o "$work/install.img" "configuration.xml=$work/configuration.xml" "vmlinux.bin@$kernel"

for state in installer reference synchronous; do
  sandbox "$work/$state" true
  cp "$work/install.img" "$work/$state/root/tmp/install.img"
done

start=$(now)
sandbox "$work/installer" fwsetup /tmp/install.img > "$work/installer.log" 2>&1 ||
  { cat "$work/installer.log" >&2; echo "nor_install.sh: fwsetup failed" >&2; exit 1; }
installer=$(echo "$(now) - $start" | bc)

start=$(now)
sandbox "$work/reference" sh -c 'tar -xOf /tmp/install.img vmlinux.bin | dd of=/dev/mtdblock/0 bs=512 seek=1 conv=notrunc status=none'
reference=$(echo "$(now) - $start" | bc)

# The same copy with the installer's synchronous 512-byte writes, to show what they cost.
start=$(now)
sandbox "$work/synchronous" sh -c 'tar -xOf /tmp/install.img vmlinux.bin | dd of=/dev/mtdblock/0 bs=512 seek=1 conv=notrunc oflag=sync status=none'
synchronous=$(echo "$(now) - $start" | bc)

if $smoke; then
  tar -xOf "$work/install.img" vmlinux.bin > "$work/vmlinux.bin"
  length=$(stat -c %s "$work/vmlinux.bin")
  for check in "installer $((0x120))" "reference 512" "synchronous 512"; do
    set -- $check
    cmp -s -n "$length" -i "$2:0" "$work/$1/flash/0" "$work/vmlinux.bin" ||
      { cat "$work/installer.log" >&2; echo "nor_install.sh: the $1 copy differs from the member" >&2; exit 1; }
  done
  echo "nor_install.sh --smoke: the installer's and the plain tools' copies hold the member"
  exit 0
fi

printf 'NOR installation (fwsetup) : %.2f s\n' "$installer"
printf 'tar -xOf | dd conv=notrunc : %.2f s\n' "$reference"
printf 'same, oflag=sync            : %.2f s\n' "$synchronous"
printf 'ratio fwsetup / tar -xOf | dd (no sync): %.2f\n' "$(echo "$installer / $reference" | bc -l)"
ratio=$(echo "$installer / $synchronous" | bc -l)
verdict=$(echo "$ratio <= 1.1" | bc -l | sed 's/1/met/; s/0/not met/')
printf 'ratio fwsetup / tar -xOf | dd oflag=sync: %.2f (project / reference, lower is better; goal: at or below 1.1x, %s)\n' \
  "$ratio" "$verdict"
