#!/usr/bin/env bash
# The unchanged re-push of a large tree (FILES files of 0-1000 bytes spread
# over DIRS folders), timed ROUNDS times next to two walks over both trees
# in the same run, alternating: find SRC DEST -printf '' (reads the
# directories only) and find SRC DEST -printf '%s' (one stat per name, the
# least a re-push must do on each end). Reported as the median, the spread
# ((max - min) / median) and the ratio of medians. With OTHER set to a second
# build directory, its re-push is timed in the same rounds too.
# Usage: bench/unchanged_run.sh [BUILD_DIR]
# Settings: FILES (200000), DIRS (1000), ROUNDS (5), OTHER, KEEP (a directory
# that holds the two trees between runs: made when missing, kept at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
other=${OTHER:+$(cd "$OTHER" && pwd)}
files=${FILES:-200000}
dirs=${DIRS:-1000}
rounds=${ROUNDS:-5}
local_shell="$top/tests/tools/local-shell"

if [ -n "${KEEP:-}" ]; then
    work=$KEEP
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-unchanged-XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
src=$work/src-$files-$dirs
dst=$work/dst-$files-$dirs

# shellcheck source=bench/timing.sh
. "$top/bench/timing.sh"
push() {  # BUILD
    "$1/dorva-up" -a -e "$local_shell" --dorva-path="$1/dorva" "$src/" "localhost:$dst/"
}

if [ ! -d "$src" ]; then
    python3 - "$src" "$files" "$dirs" <<'EOF'
import os, random, sys
root, n, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(3)
for d in range(dirs):
    os.makedirs(os.path.join(root, "d%04d" % d), exist_ok=True)
for i in range(n):
    with open(os.path.join(root, "d%04d" % (i % dirs), "f%07d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 1000)))
EOF
fi
mkdir -p "$dst"
push "$build" >/dev/null
echo "rounds $rounds, $files files in $dirs folders, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

ours=
theirs=
walk=
stat_walk=
for _ in $(seq "$rounds"); do
    ours+=" $(seconds push "$build")"
    [ -n "$other" ] && theirs+=" $(seconds push "$other")"
    walk+=" $(seconds find "$src/" "$dst/" -printf '')"
    stat_walk+=" $(seconds find "$src/" "$dst/" -printf '%s')"
done
read -r wm ws <<<"$(stats "$walk")"
read -r sm ss <<<"$(stats "$stat_walk")"
report() {  # NAME TIMES
    read -r m s <<<"$(stats "$2")"
    printf '%-10s %8.3f s (spread %5.3f) | vs find -printf %-5s %6.2fx | vs find -printf %%s %6.2fx\n' \
        "$1" "$m" "$s" "''" "$(echo "$m / $wm" | bc -l)" "$(echo "$m / $sm" | bc -l)"
}
printf '%-10s %8.3f s (spread %5.3f)\n' "find ''" "$wm" "$ws"
printf '%-10s %8.3f s (spread %5.3f)\n' "find %s" "$sm" "$ss"
report "ours" "$ours"
[ -n "$other" ] && report "other" "$theirs"
exit 0
