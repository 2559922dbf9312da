#!/usr/bin/env bash
# nand_install.sh: times a NAND installation of a package with a 64 MiB root image on the
# simulated player against the plain copies of its members (`tar -xOf | dd` of each) into
# the same kind of flash, in one run, and prints the installer's step times, where its time
# goes against the reference's, and, last, the ratio of the best times of three rounds and its
# goal (at or below 2x).
# The timed installation runs with FWSETUP_WAIT_SCALE=1000: the installer's fixed waits (the
# 5-second wait before the verdict's reboot, the 3 seconds after a video firmware load, the
# progress ticks) last a thousandth of their time, so that the ratio measures the data path
# rather than seconds of waiting; the product's waits are unchanged.
# Usage: nand_install.sh [--smoke] BIN_DIR (a release build's bin folder, with fwsetup and
# the flash tool stand-ins). --smoke: a 1 MiB root, installed once; checks that the root
# image in the flash (placed by the table, read with tools/nand-layout) is the member's bytes
# (read with tar -xOf) and judges no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=false
[ "${1:-}" = --smoke ] && { smoke=true; shift; }
[ $# -eq 1 ] || { echo "usage: nand_install.sh [--smoke] BIN_DIR" >&2; exit 2; }
bin=$1
# The work folder (the two players' flash files among them) goes into memory where it can, as
# the player's flash is not a host disk: the installer's sync() calls would otherwise time the
# host disk's write-back of the flash file.
shm=/dev/shm; [ -d "$shm" ] && [ -w "$shm" ] || shm=/tmp
work=$(mktemp -d "$shm/nand-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if $smoke; then rootfs=1M; else rootfs=64M; fi
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nand 256M:128K:2K:64 -- "${@:2}"; }
now() { date +%s.%N; }
export LC_ALL=C
wait_scale=1000
# Stamps each line it reads with the time it came (bash's clock: no process per line).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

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

# Two installations: the first on erased flash, the second over it (with the package copy);
# both with the waits scaled down.
FWSETUP_WAIT_SCALE=$wait_scale sandbox "$work/installer" fwsetup /tmp/pk/install.img > "$work/first.log" 2>&1 ||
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
# Three rounds, each an installation over the previous one (so with the package copy) and the
# reference; the best time of each side counts. The installer's output lines are stamped as
# they come: each step runs from its "command:" line to the next one.
installer= reference=
for round in 1 2 3; do
  s=$(now)
  FWSETUP_WAIT_SCALE=$wait_scale sandbox "$work/installer" fwsetup /tmp/pk/install.img 2>&1 | stamp > "$work/round.stamped" ||
    { cut -d' ' -f2- "$work/round.stamped" >&2; echo "nand_install.sh: fwsetup failed" >&2; exit 1; }
  e=$(now)
  if [ -z "$installer" ] || [ "$(echo "$e - $s < $installer" | bc)" = 1 ]; then
    installer=$(echo "$e - $s" | bc) start=$s end=$e
    mv "$work/round.stamped" "$work/installer.stamped"
  fi

  # The reference: each member copied once with the plain tools, one after another.
  s=$(now)
  sandbox "$work/reference" sh -c 'for m in "$@"; do
    echo "member: $m"
    tar -xOf /tmp/pk/install.img "$m" | dd of=/dev/mtdblock/0 bs=2048 seek=8256 conv=notrunc status=none
    done' sh "${members[@]}" 2>&1 | stamp > "$work/round.stamped"
  e=$(now)
  if [ -z "$reference" ] || [ "$(echo "$e - $s < $reference" | bc)" = 1 ]; then
    reference=$(echo "$e - $s" | bc) rstart=$s rend=$e
    mv "$work/round.stamped" "$work/reference.stamped"
  fi
done
cut -d' ' -f2- "$work/installer.stamped" > "$work/installer.log"

printf '%-52s: %.2f s\n' "NAND installation (fwsetup, waits / $wait_scale, best of 3)" "$installer"
printf '%-52s: %.2f s\n' "tar -xOf | dd of each member (sum, best of 3)" "$reference"
echo "(fwsetup runs with FWSETUP_WAIT_SCALE=$wait_scale: its fixed waits, as the 5 s before the verdict's"
echo " reboot, last 1/$wait_scale of their time, so that the data path is what is timed)"
echo
echo "Installer steps (command, then its time; the best round):"
grep -E '^command: |^\[time\]|^\[total time\]' "$work/installer.log" | cut -c1-150
echo
# Each installer step by kind: its time runs from its command line to the next one (so it
# holds the installer's own work after the command, as the copy's read-back check), the
# start-up from the launch to the first command, the last step to the end (the verdict's wait).
awk -v start="$start" -v end="$end" -v rstart="$rstart" -v rend="$rend" -v pkg=/tmp/pk/install.img '
  function kind(c) {
    if (c ~ /^tar -O -xf .* \| (dd|nandwrite) /) return "members"
    if (index(c, "dd if=\047" pkg "\047 of=") == 1) return "copy"
    if (index(c, "dd if=\047" pkg "\047") == 1 && c ~ /\| tar -x/) return "walk_tool"
    if (c ~ /^dd if=[^ ]+ *$/ && index(c, pkg)) return "walk_sizes"
    return "other"
  }
  FILENAME == ARGV[1] && /^[0-9.]+ command: / {
    if (at == "") { t["startup"] += $1 - start } else { t[cur] += $1 - at }
    at = $1; cur = kind(substr($0, index($0, "command: ") + 9))
  }
  FILENAME == ARGV[2] && /^[0-9.]+ member: / && r == "" { r = $1 }
  END {
    t[cur] += end - at
    rs = r - rstart; rm = rend - r
    printf "Where the time goes (s)                               installer  reference\n"
    printf "  start-up: sandbox, fwsetup, firmware/font look-up       %6.2f     %6.2f\n", t["startup"], rs
    printf "  member writes (tar -xOf | dd or nandwrite)              %6.2f     %6.2f\n", t["members"], rm
    printf "  package walk for the member sizes (dd | fwsetup)        %6.2f          -\n", t["walk_sizes"]
    printf "  package walk for a tool (dd | tar -xf - mkyaffs2image)  %6.2f          -\n", t["walk_tool"]
    printf "  package copy into the flash, with its read-back check   %6.2f          -\n", t["copy"]
    printf "  other steps (tools, table, etc image, scaled waits)     %6.2f          -\n", t["other"]
    extra = t["walk_sizes"] + t["walk_tool"] + t["copy"]
    printf "The installer\047s package passes that the reference does not make (two walks of the package in\n"
    printf "dd\047s 512-byte blocks, the copy into the flash with its read-back): %.2f s; without them the\n", extra
    printf "ratio would be %.2f.\n", (end - start - extra) / (rend - rstart)
  }' "$work/installer.stamped" "$work/reference.stamped"
echo
ratio=$(echo "$installer / $reference" | bc -l)
verdict=$(echo "$ratio <= 2" | bc -l | sed 's/1/met/; s/0/not met/')
printf 'ratio fwsetup / tar -xOf | dd of each member: %.2f (project / reference, lower is better; goal: at or below 2x, %s)\n' \
  "$ratio" "$verdict"
