#!/usr/bin/env bash
# nand_install.sh: times a NAND installation of a package with a 64 MiB root image on the
# simulated player against the plain copies of its members (`tar -xOf | dd` of each) into
# the same kind of flash, in one run; prints the installer's time by step with the tool starts
# of each, what a tool start costs in the player, and, last, the ratio of the best times of
# three rounds and its goal (at or below 2x).
# The timed installations run with FWSETUP_WAIT_SCALE=1000: the installer's fixed waits (the
# 5-second wait before the verdict's reboot, the 3 seconds after a video firmware load, the
# progress ticks) last a thousandth of their time, so that the ratio measures the data path
# rather than seconds of waiting; the product's waits are unchanged.
# Usage: nand_install.sh [--smoke] BIN_DIR (a release build's bin folder, with fwsetup and
# the flash tool stand-ins). --smoke: a 1 MiB root, one installation; checks that the root image in
# the flash (placed by the table, read with tools/nand-layout) is the member's bytes (read with
# tar -xOf), prints the breakdown and judges no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/install_bench.bash"
smoke=false
[ "${1:-}" = --smoke ] && { smoke=true; shift; }
[ $# -eq 1 ] || { echo "usage: nand_install.sh [--smoke] BIN_DIR" >&2; exit 2; }
bin=$1
work=$(bench_work_dir nand-bench)
trap 'rm -rf "$work"' EXIT
if $smoke; then rootfs=1M rounds=1 count=2; else rootfs=64M rounds=3 count=10; fi
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nand 256M:128K:2K:64 -- "${@:2}"; }
export LC_ALL=C
wait_scale=1000
package=/tmp/pk/install.img

mkdir -p "$work/etc/quelmaris" "$work/res" "$work/sim/log"
echo "volume=3" > "$work/etc/player.conf"
tar cjf "$work/etc.tar.bz2" -C "$work/etc" .
head -c 300000 /dev/urandom > "$work/res/font.ttf"
PLAYER_SIM_DIR="$work/sim" "$bin/mkyaffs2image" "$work/res" "$work/resource.yaffs2" all-root
cat > "$work/configuration.xml" <<'XML'
<packageFile><info><version>0.0.1</version></info><package><nand>
<image type="linuxKernel"><fileName>package2/vmlinux.bin</fileName><targetAddress>0x80100000</targetAddress></image>
<image type="audioKernel"><fileName>package2/audio.bin</fileName><targetAddress>0x81000000</targetAddress></image>
<image type="videoKernel"><fileName>package2/video.bin</fileName><targetAddress>0x81800000</targetAddress></image>
<image type="yaffs2"><fileName>package2/etc.tar.bz2</fileName><mountPoint>/usr/local/etc</mountPoint><sizeBytesMin>0x4800000</sizeBytesMin></image>
<image type="yaffs2"><fileName>package2/resource.yaffs2</fileName><mountPoint>/usr/local/Resource</mountPoint></image>
<image type="squash"><fileName>package2/root.sqfs</fileName><mountPoint>/</mountPoint></image>
</nand></package></packageFile>
XML
members=(package2/vmlinux.bin package2/audio.bin package2/video.bin package2/etc.tar.bz2 package2/resource.yaffs2
         package2/root.sqfs)
"$root/tools/mkpackage" -o "$work/install.img" "configuration.xml=$work/configuration.xml" fwsetup@4K \
  "nandwrite=$bin/nandwrite" "flash_erase=$bin/flash_erase" "mkyaffs2image=$bin/mkyaffs2image" package2/ \
  package2/vmlinux.bin@2M package2/audio.bin@1M package2/video.bin@1M "package2/etc.tar.bz2=$work/etc.tar.bz2" \
  "package2/resource.yaffs2=$work/resource.yaffs2" "package2/root.sqfs@$rootfs"

for state in installer reference; do
  sandbox "$work/$state" mkdir -p /tmp/pk
  cp "$work/install.img" "$work/$state/root$package"
done

# A first installation on erased flash; the timed ones go over it (with the package copy). The
# smoke run's one installation is that first one.
if ! $smoke; then
  FWSETUP_WAIT_SCALE=$wait_scale sandbox "$work/installer" fwsetup "$package" > "$work/first.log" 2>&1 ||
    { cat "$work/first.log" >&2; echo "nand_install.sh: fwsetup failed" >&2; exit 1; }
fi

# Rounds of an installation and of the reference: each member copied once with the plain
# tools, one after another.
reference_run()
{
  sandbox "$work/reference" sh -c 'package=$1; shift; for m in "$@"; do
    echo "member: $m"
    tar -xOf "$package" "$m" | dd of=/dev/mtdblock/0 bs=2048 seek=8256 conv=notrunc status=none
    done' sh "$package" "${members[@]}"
}
bench_rounds nand_install.sh "$rounds" "$count"

if $smoke; then
  tar -xOf "$work/install.img" package2/root.sqfs > "$work/root.sqfs"
  read -r offset length < <("$root/tools/nand-layout" "$work/installer/flash/0" | awk '$2 == "squashfs" { print $6, $7 }')
  [ "$((length))" -eq "$(stat -c %s "$work/root.sqfs")" ] &&
    cmp -s -n "$((length))" -i "$((offset)):0" "$work/installer/flash/0" "$work/root.sqfs" ||
    { cut -d' ' -f2- "$work/installer.stamped" >&2; echo "nand_install.sh: the root image in the flash differs from the member" >&2; exit 1; }
fi

bench_report nand "$rounds" "NAND installation" "tar -xOf | dd of each member, one after another" \
  "^(package walk|package copy|read-back check)" \
  "The package passes the reference does not make (two walks of the package and the one for the
etc size, in dd's 512-byte blocks; the package copy into the flash with its read-back)"
if $smoke; then
  echo "nand_install.sh --smoke: the root image in the flash is the member's bytes (no time judged)"
  exit 0
fi
bench_ratio "tar -xOf | dd of each member"
