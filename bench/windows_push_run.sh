#!/usr/bin/env bash
# Whole-run push over TCP to our daemon on loopback, by the Linux client and
# by the Windows clients under Wine, in the same run on the same data:
#   new      a new 64 MiB file
#   same -I  the same file unchanged, every block checked again (-I)
# For each client: wall time, bytes written and read (from --stats), and the
# ratio of its time to the Linux client's (the baseline of this run).
# Needs the Windows builds of scripts/build-windows (DORVA_WINDOWS_BUILDS,
# default build-i686 and build-x86_64); without them it says so and stops.
# Usage: bench/windows_push_run.sh [BUILD_DIR]   (SIZE_MB overrides 64)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
size_mb=${SIZE_MB:-64}
IFS=';' read -r -a builds <<<"${DORVA_WINDOWS_BUILDS:-$top/build-i686;$top/build-x86_64}"
clients=()
for b in "${builds[@]}"; do [ -f "$b/dorva-up.exe" ] && clients+=("$b/dorva-up.exe"); done
if [ ${#clients[@]} -eq 0 ] || ! command -v wine >/dev/null; then
  echo "windows_push_run: no Windows client built (scripts/build-windows) or no wine; skipped"
  exit 0
fi
export WINEPREFIX=${WINEPREFIX:-/opt/dorva-win/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p 30 || true

work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-bench-XXXXXX")
daemon_pid=
cleanup() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/module" "$work/src"
cat >"$work/dorvad.conf" <<CONF
log file = $work/daemon.log
# Sessions as the one who runs the benchmark (a root daemon would pick nobody).
uid = $(id -u)
gid = $(id -g)
[bench]
path = $work/module
read only = no
CONF
"$build/dorva" --daemon --no-detach --address 127.0.0.1 --port 0 --config "$work/dorvad.conf" &
daemon_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/daemon.log" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "windows_push_run: the daemon did not start" >&2; exit 1; }

head -c $((size_mb * 1048576)) /dev/urandom >"$work/src/file"
now() { date +%s.%N; }

# push NAME CLIENT... -- OPTIONS -> "seconds written read"
push() {
  local dest=$1; shift
  local cmd=()
  while [ "$1" != "--" ]; do cmd+=("$1"); shift; done
  shift
  local t0 t1 out
  t0=$(now)
  out=$(cd "$work" && "${cmd[@]}" --stats "$@" src/file "dorva://127.0.0.1:$port/bench/$dest/")
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$out" | tr -d '\r') $(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' <<<"$out" | tr -d '\r')"
}

report() {  # client scenario "seconds written read" baseline_seconds
  read -r s w r <<<"$3"
  printf '%-28s %-8s %8.3f s %10s B written %9s B read %8.1f MB/s | ratio to Linux %5.2fx\n' \
    "$1" "$2" "$s" "$w" "$r" "$(echo "$size_mb / $s" | bc -l)" "$(echo "$s / $4" | bc -l)"
}

mkdir -p "$work/module/linux"
linux_new=$(push linux "$build/dorva-up" -- -a)
linux_same=$(push linux "$build/dorva-up" -- -a -I)
base_new=${linux_new%% *}
base_same=${linux_same%% *}
report "linux" "new" "$linux_new" "$base_new"
report "linux" "same -I" "$linux_same" "$base_same"
i=0
for exe in "${clients[@]}"; do
  i=$((i + 1))
  name="wine $(basename "$(dirname "$exe")")"
  mkdir -p "$work/module/win$i"
  report "$name" "new" "$(push "win$i" wine "$exe" -- -a)" "$base_new"
  report "$name" "same -I" "$(push "win$i" wine "$exe" -- -a -I)" "$base_same"
  cmp -s "$work/src/file" "$work/module/win$i/file" || { echo "windows_push_run: $name copy differs" >&2; exit 1; }
done
