#!/usr/bin/env bash
# A push of many small files in many folders into a peer whose limit of
# open files is lowered (by default to Debian's 1,024): reports the time,
# the peer's exit status, how many files did not arrive intact, and the
# most descriptors the peer was seen holding (sampled from /proc).
# Usage: bench/many_files_run.sh [BUILD_DIR]
# Settings: FILES (200000), FOLDERS (400), LIMIT (1024), KEEP (0; 1 keeps the trees).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
files=${FILES:-200000}
folders=${FOLDERS:-400}
limit=${LIMIT:-1024}

work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-many-XXXXXX")
sampler=
cleanup() {
    [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
    [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/src" "$files" "$folders" <<'EOF'
import os, random, sys
root, n, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1)
for d in range(folders):
    os.makedirs(os.path.join(root, "d%04d" % d))
for i in range(n):
    with open(os.path.join(root, "d%04d" % (i % folders), "f%07d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 2000)))
EOF

# The peer, with its limit lowered and its process id left for the sampler.
cat >"$work/peer" <<EOF
#!/bin/sh
ulimit -n $limit || exit 99
echo \$\$ >"$work/peer.pid"
exec "$build/dorva" "\$@"
EOF
chmod 755 "$work/peer"

# Samples the peer's open descriptors every few milliseconds; prints the most.
sample() {
    local most=0 n pid
    while [ ! -s "$work/peer.pid" ]; do sleep 0.01; done
    pid=$(cat "$work/peer.pid")
    while [ -d "/proc/$pid" ]; do
        n=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
        [ "$n" -gt "$most" ] && most=$n && echo "$most" >"$work/peak"
        sleep 0.005
    done
}
sample &
sampler=$!

mkdir -p "$work/dst"
t0=$(date +%s.%N)
status=0
"$build/dorva-up" -e "$top/tests/tools/local-shell" --dorva-path="$work/peer" -a \
    "$work/src/" "localhost:$work/dst/" >"$work/out" 2>"$work/err" || status=$?
t1=$(date +%s.%N)
wait "$sampler" 2>/dev/null || true
sampler=

bad=$(python3 - "$work/src" "$work/dst" <<'EOF'
import filecmp, os, sys
src, dst = sys.argv[1], sys.argv[2]
bad = 0
for d, _, names in os.walk(src):
    for n in names:
        a = os.path.join(d, n)
        b = os.path.join(dst, os.path.relpath(a, src))
        if not os.path.isfile(b) or not filecmp.cmp(a, b, shallow=False):
            bad += 1
print(bad)
EOF
)
seconds=$(echo "$t1 - $t0" | bc -l)
printf 'files %d in %d folders, peer limit %d: exit %d, %.2f s (%.0f files/s), %d missing or different, peak descriptors %s\n' \
    "$files" "$folders" "$limit" "$status" "$seconds" "$(echo "$files / $seconds" | bc -l)" \
    "$bad" "$(cat "$work/peak" 2>/dev/null || echo '?')"
grep -m3 . "$work/err" || true
