#!/usr/bin/env bash
# nand_install.sh: times a NAND installation of a package with a 64 MiB root image on the
# simulated player against the plain copies of its members (`tar -xOf | dd` of each) into
# the same kind of flash, in one run, and prints the installer's step times and, last, the ratio.
# Usage: nand_install.sh [--smoke] BIN_DIR (a release build's bin folder, with fwsetup and
# the flash tool stand-ins). --smoke: a 1 MiB root, installed once; checks
# that the root image in the flash (placed by the table, read with tools/nand-layout) is the
# member's bytes (read with tar -xOf) and judges no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=false
[ "${1:-}" = --smoke ] && { smoke=true; shift; }
[ $# -eq 1 ] || { echo "usage: nand_install.sh [--smoke] BIN_DIR" >&2; exit 2; }
bin=$1
work=$(mktemp -d /tmp/nand-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
if $smoke; then rootfs=1M; else rootfs=64M; fi
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nand 256M:128K:2K:64 -- "${@:2}"; }
now() { date +%s.%N; }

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
  cp "$work/install.img" "$work/$state/root/tmp/pk/install.img"
done

# Two installations: the first on erased flash, the second over it (with the package copy).
sandbox "$work/installer" fwsetup /tmp/pk/install.img > "$work/first.log" 2>&1 ||
  { cat "$work/first.log" >&2; echo "nand_install.sh: fwsetup failed" >&2; exit 1; }
if $smoke; then
  tar -xOf "$work/install.img" package2/root.sqfs > "$work/root.sqfs"
  read -r offset length < <("$root/tools/nand-layout" "$work/installer/flash/0" | awk '$2 == "squashfs" { print $6, $7 }')
  [ "$((length))" -eq "$(stat -c %s "$work/root.sqfs")" ] &&
    cmp -s -n "$((length))" -i "$((offset)):0" "$work/installer/flash/0" "$work/root.sqfs" ||
    { cat "$work/first.log" >&2; echo "nand_install.sh: the root image in the flash differs from the member" >&2; exit 1; }
  echo "nand_install.sh --smoke: the root image in the flash is the member's bytes"
  exit 0
fi
start=$(now)
sandbox "$work/installer" fwsetup /tmp/pk/install.img > "$work/installer.log" 2>&1 ||
  { cat "$work/installer.log" >&2; echo "nand_install.sh: fwsetup failed" >&2; exit 1; }
installer=$(echo "$(now) - $start" | bc)

# The reference: each member copied once with the plain tools, one after another.
start=$(now)
sandbox "$work/reference" sh -c 'for m in "$@"; do
  tar -xOf /tmp/pk/install.img "$m" | dd of=/dev/mtdblock/0 bs=2048 seek=8256 conv=notrunc status=none
  done' sh "${members[@]}"
reference=$(echo "$(now) - $start" | bc)

printf 'NAND installation (fwsetup)        : %.2f s\n' "$installer"
printf 'tar -xOf | dd of each member (sum) : %.2f s\n' "$reference"
echo
echo "Installer steps (command, then its time):"
grep -E '^command: |^\[time\]|^\[total time\]' "$work/installer.log" | cut -c1-150
echo
printf 'ratio fwsetup / tar -xOf | dd of each member: %.2f (project / reference, lower is better; no goal set)\n' \
  "$(echo "$installer / $reference" | bc -l)"
