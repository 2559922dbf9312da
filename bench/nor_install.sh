#!/usr/bin/env bash
# nor_install.sh: times a NOR installation of a package with a 32 MiB kernel image on the
# simulated player against `tar -xOf | dd conv=notrunc` of the same member into the same
# kind of flash file, in one run, and prints the ratio. Usage: nor_install.sh BIN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: nor_install.sh BIN_DIR}
work=$(mktemp -d /tmp/nor-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
sandbox() { "$root/tools/player-sandbox" --state "$1" --bin "$bin" --nor 64M:64K:1 -- "${@:2}"; }
now() { date +%s.%N; }

cat > "$work/configuration.xml" <<'XML'
<packageFile><info><version>0.0.1</version></info><package><flash>
<image type="linuxKernel"><fileName>vmlinux.bin</fileName><targetAddress>0x80100000</targetAddress></image>
</flash></package></packageFile>
XML
"$root/tools/mkpackage" -o "$work/install.img" "configuration.xml=$work/configuration.xml" vmlinux.bin@32M

for state in installer reference synchronous; do
  sandbox "$work/$state" true
  cp "$work/install.img" "$work/$state/root/tmp/install.img"
  # The boot code's parameter block: no rescue image.
  dd if=/dev/zero of="$work/$state/flash/0" bs=1 seek=$((64 * 1024 * 1024 - 0x800)) count=$((0x88)) conv=notrunc status=none
done

start=$(now)
sandbox "$work/installer" fwsetup /tmp/install.img > "$work/installer.log" 2>&1
installer=$(echo "$(now) - $start" | bc)

start=$(now)
sandbox "$work/reference" sh -c 'tar -xOf /tmp/install.img vmlinux.bin | dd of=/dev/mtdblock/0 bs=512 seek=1 conv=notrunc status=none'
reference=$(echo "$(now) - $start" | bc)

# The same copy with the installer's synchronous 512-byte writes, to show what they cost.
start=$(now)
sandbox "$work/synchronous" sh -c 'tar -xOf /tmp/install.img vmlinux.bin | dd of=/dev/mtdblock/0 bs=512 seek=1 conv=notrunc oflag=sync status=none'
synchronous=$(echo "$(now) - $start" | bc)

printf 'NOR installation (fwsetup) : %.2f s\n' "$installer"
printf 'tar -xOf | dd conv=notrunc : %.2f s\n' "$reference"
printf 'same, oflag=sync            : %.2f s\n' "$synchronous"
printf 'ratio                      : %.2f\n' "$(echo "$installer / $reference" | bc -l)"
printf 'ratio to synchronous dd    : %.2f\n' "$(echo "$installer / $synchronous" | bc -l)"
