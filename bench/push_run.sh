#!/usr/bin/env bash
# Whole-run push scenarios over the stand-in remote shell, each next to
#   tar cf - SRC | tar xf - -C DST
# measured in the same run on the same data:
#   new      a new 256 MiB file
#   same -I  the same file unchanged, every block checked again (-I)
#   1%       the file with 1% of it rewritten in 64 KiB pieces
#   small    a new tree of 20,000 small files
# For each: wall time, bytes written and read (from --stats), MB/s of file
# data, and the ratio of our time to tar's.
# Usage: bench/push_run.sh [BUILD_DIR]   (SIZE_MB and SMALL_FILES override)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
size_mb=${SIZE_MB:-256}
small_files=${SMALL_FILES:-20000}

work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/timing.sh
. "$top/bench/timing.sh"

# push SRC DST OPTIONS... -> "seconds written read"
push() {
    local src=$1 dst=$2
    shift 2
    local t0 t1 out
    t0=$(now)
    out=$("$build/dorva-up" --stats "$@" -e "$top/tests/tools/local-shell" \
        --dorva-path="$build/dorva" "$src" "localhost:$dst")
    t1=$(now)
    local written read
    written=$(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$out")
    read=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' <<<"$out")
    echo "$(echo "$t1 - $t0" | bc -l) $written $read"
}

# tar_copy SRC_DIR DST_DIR -> seconds
tar_copy() {
    local t0 t1
    mkdir -p "$2"
    t0=$(now)
    tar cf - -C "$1" . | tar xf - -C "$2"
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}

report() {  # name data_bytes "seconds written read" tar_seconds
    local name=$1 bytes=$2 tar_s=$4
    read -r s w r <<<"$3"
    printf '%-10s %9.3f s %12s B written %10s B read %9.1f MB/s | tar %8.3f s %9.1f MB/s | ratio %6.2fx\n' \
        "$name" "$s" "$w" "$r" "$(echo "$bytes / 1048576 / $s" | bc -l)" \
        "$tar_s" "$(echo "$bytes / 1048576 / $tar_s" | bc -l)" "$(echo "$s / $tar_s" | bc -l)"
}

mkdir -p "$work/big"
head -c $((size_mb * 1048576)) /dev/urandom >"$work/big/file"
bytes=$((size_mb * 1048576))

tar_s=$(tar_copy "$work/big" "$work/tar1")
res=$(push "$work/big/" "$work/dst" -a)
report "new" "$bytes" "$res" "$tar_s"

tar_s=$(tar_copy "$work/big" "$work/tar2")
res=$(push "$work/big/" "$work/dst" -a -I)
report "same -I" "$bytes" "$res" "$tar_s"

# 1%: pieces of 64 KiB at spread offsets.
pieces=$((size_mb * 16 / 100))
for i in $(seq 1 "$pieces"); do
    head -c 65536 /dev/urandom |
        dd of="$work/big/file" bs=65536 seek=$(( (i * 7919) % (size_mb * 16) )) conv=notrunc status=none
done
tar_s=$(tar_copy "$work/big" "$work/tar3")
res=$(push "$work/big/" "$work/dst" -a)
report "1%" "$bytes" "$res" "$tar_s"

mkdir -p "$work/small"
python3 - "$work/small" "$small_files" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 4096)))
EOF
small_bytes=$(du -sb "$work/small" | cut -f1)
tar_s=$(tar_copy "$work/small" "$work/tar4")
res=$(push "$work/small/" "$work/dst-small" -a)
report "small" "$small_bytes" "$res" "$tar_s"
