#!/usr/bin/env bash
# nor_install.sh: times a NOR installation of a package with a 32 MiB kernel image on the
# simulated player against the copy the flash model makes of the same member, `tar -xOf | dd
# conv=notrunc` into the same kind of flash file, in one run; prints the installer's time by
# step with the tool starts of each, what a tool start costs in the player, and, last, the
# ratio of the best times of three rounds and its goal (at or below 2x).
# The flash model writes the flash file as a plain file (no synchronous writes: a power cut
# of the player is a killed process, which the host's page cache outlives), so the reference
# is a plain dd too.
# The timed installations run with FWSETUP_WAIT_SCALE=1000: the installer's fixed waits (the
# 5-second wait before the verdict's reboot among them) last a thousandth of their time, so
# that the ratio measures the data path rather than seconds of waiting; the product's waits
# are unchanged.
# Usage: nor_install.sh [--smoke] BIN_DIR (a release build's bin folder). --smoke: a 300 KiB
# kernel on an 8 MiB flash, one round; checks that both copies hold the member's bytes (read
# back with tar -xOf), prints the breakdown and judges no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/install_bench.bash"
smoke=false
[ "${1:-}" = --smoke ] && { smoke=true; shift; }
[ $# -eq 1 ] || { echo "usage: nor_install.sh [--smoke] BIN_DIR" >&2; exit 2; }
bin=$1
work=$(bench_work_dir nor-bench)
trap 'rm -rf "$work"' EXIT
if $smoke; then flash=8M kernel=300K rounds=1 count=2; else flash=64M kernel=32M rounds=3 count=10; fi
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nor "$flash:64K:1" -- "${@:2}"; }
export LC_ALL=C
wait_scale=1000
package=/tmp/install.img

cat > "$work/configuration.xml" <<'XML'
<packageFile><info><version>0.0.1</version></info><package><flash>
<image type="linuxKernel"><fileName>vmlinux.bin</fileName><targetAddress>0x80100000</targetAddress></image>
</flash></package></packageFile>
XML
"$root/tools/mkpackage" -o "$work/install.img" "configuration.xml=$work/configuration.xml" "vmlinux.bin@$kernel"

for state in installer reference; do
  sandbox "$work/$state" true
  cp "$work/install.img" "$work/$state/root$package"
done

# Rounds of an installation (a new installation each time) and of the reference.
reference_run()
{
  sandbox "$work/reference" sh -c 'echo "member: vmlinux.bin"
    tar -xOf "$1" vmlinux.bin | dd of=/dev/mtdblock/0 bs=512 seek=1 conv=notrunc status=none' sh "$package"
}
bench_rounds nor_install.sh "$rounds" "$count"

if $smoke; then
  tar -xOf "$work/install.img" vmlinux.bin > "$work/vmlinux.bin"
  length=$(stat -c %s "$work/vmlinux.bin")
  for check in "installer $((0x120))" "reference 512"; do
    set -- $check
    cmp -s -n "$length" -i "$2:0" "$work/$1/flash/0" "$work/vmlinux.bin" ||
      { cut -d' ' -f2- "$work/installer.stamped" >&2; echo "nor_install.sh: the $1 copy differs from the member" >&2; exit 1; }
  done
fi

bench_report nor "$rounds" "NOR installation" "tar -xOf | dd conv=notrunc of the member" \
  "^(package walk|member size look-up|configuration extracted)" \
  "The package passes the reference does not make (the walk for the sizes, the look-up of the
member, the configuration read out of the whole package, each through dd in 512-byte blocks)"
if $smoke; then
  echo "nor_install.sh --smoke: the installer's and the plain tools' copies hold the member (no time judged)"
  exit 0
fi
bench_ratio "tar -xOf | dd conv=notrunc"
