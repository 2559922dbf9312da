#!/usr/bin/env bash
# make_udf_seeds.sh: writes fuzz_udf's seeds made by an outside tool: genisoimage's UDF
# (-udf), ISO9660 level 4 and Joliet (-J) images of a small tree with nested folders, each cut
# after its last sector that is not zero below block 300 (a UDF image's closing anchor at its
# end is left out: the one at block 256 serves). Usage: make_udf_seeds.sh SEED_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make_udf_seeds.sh SEED_DIR" >&2; exit 2; }
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/DIR/SUB/deeper" "$work/tree/Long folder name with spaces"
echo hello > "$work/tree/a.txt"
echo world > "$work/tree/DIR/b.txt"
head -c 5000 /dev/zero | tr '\0' x > "$work/tree/DIR/SUB/c.bin"
: > "$work/tree/DIR/SUB/deeper/empty"
echo long > "$work/tree/Long folder name with spaces/a file name longer than eight.text"
for kind in "udf -udf" "iso-level4 -iso-level 4" "joliet -J"; do
  set -- $kind
  name=$1
  shift
  genisoimage -quiet "$@" -V SEED -o "$work/$name.iso" "$work/tree"
  python3 - "$work/$name.iso" "$out/genisoimage-$name.iso" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
used = [i for i in range(min(len(data) // 2048, 300)) if data[i * 2048:(i + 1) * 2048].strip(b"\0")]
open(sys.argv[2], "wb").write(data[:(used[-1] + 1) * 2048])
PY
done
