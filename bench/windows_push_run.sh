#!/usr/bin/env bash
# Whole-run push by the Linux client and by the Windows clients under Wine,
# in the same run on the same data, to our peer on loopback:
#   new        a new file, over TCP to the daemon
#   same -I    the same file unchanged, every block checked again (-I)
#   new shell  a new file over a remote shell: the Linux client through
#              tests/tools/local-shell, a Windows client through the Windows
#              tests' remote-shell.exe and a small command service here
# Each scenario runs ROUNDS times (default 5, "new" into a fresh destination),
# every client once per round in turn, so that a change in the machine's load
# meets all of them alike; the figures are the medians. Wine's own start-up
# (the client's --version) is measured the same way. For each client: median
# seconds, bytes written and read (from --stats), MB/s, the ratio to the
# Linux client's median (the baseline of this run), and the ratio with
# Wine's start-up taken off the Windows client's time.
# Needs the Windows builds of scripts/build-windows (DORVA_WINDOWS_BUILDS,
# default build-i686 and build-x86_64); without them it says so and stops.
# Usage: bench/windows_push_run.sh [BUILD_DIR]   (SIZE_MB overrides 64,
# ROUNDS overrides 5; WINEPREFIX as for scripts/test-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
size_mb=${SIZE_MB:-64}
rounds=${ROUNDS:-5}
IFS=';' read -r -a builds <<<"${DORVA_WINDOWS_BUILDS:-$top/build-i686;$top/build-x86_64}"
clients=()
for b in "${builds[@]}"; do [ -f "$b/dorva-up.exe" ] && clients+=("$b/dorva-up.exe"); done
if [ ${#clients[@]} -eq 0 ] || ! command -v wine >/dev/null; then
  echo "windows_push_run: no Windows client built (scripts/build-windows) or no wine; skipped"
  exit 0
fi
export WINEPREFIX=${WINEPREFIX:-/opt/dorva-win/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One Wine server for the run, and Wine's background programs started now
# without our output: started by the first client they would inherit its
# pipes and keep a caller reading this script's output waiting.
wineserver -p 30 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-bench-XXXXXX")
daemon_pid=
service_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/module" "$work/src" "$work/shell"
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

# The other end of remote-shell.exe: for each connection the program and its
# arguments (NUL-ended words, then an empty one), run with the connection as
# its standard input and output.
python3 - "$work/service.port" <<'PY' &
import os, socket, subprocess, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    conn, _ = listener.accept()
    words, word = [], b""
    while True:
        c = conn.recv(1)
        if not c:
            break
        if c != b"\0":
            word += c
            continue
        if not word:
            break
        words.append(word.decode())
        word = b""
    if words:
        subprocess.run(words, stdin=conn.fileno(), stdout=conn.fileno())
    conn.close()
PY
service_pid=$!
for _ in $(seq 100); do [ -f "$work/service.port" ] && break; sleep 0.1; done
[ -f "$work/service.port" ] || { echo "windows_push_run: the command service did not start" >&2; exit 1; }
export DORVA_TEST_SHELL_PORT
DORVA_TEST_SHELL_PORT=$(cat "$work/service.port")

head -c $((size_mb * 1048576)) /dev/urandom >"$work/src/file"
# shellcheck source=bench/timing.sh
. "$top/bench/timing.sh"
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Client 0 is the Linux client, 1.. the Windows ones.
names=("linux")
for exe in "${clients[@]}"; do names+=("wine $(basename "$(dirname "$exe")")"); done
tcp=dorva://127.0.0.1:$port/bench

# command CLIENT SCENARIO -> the words of one run, one per line
command() {
  local c=$1 run=()
  if [ "$c" -eq 0 ]; then
    run=("$build/dorva-up")
  else
    run=(wine "${clients[c - 1]}")
  fi
  case $2 in
    start-up) run+=(--version) ;;
    new) run+=(--stats -a src/file "$tcp/c$c/") ;;
    same) run+=(--stats -a -I src/file "$tcp/c$c/") ;;
    shell)
      if [ "$c" -eq 0 ]; then
        run+=(--stats -a -e "$top/tests/tools/local-shell")
      else
        run+=(--stats -a -e "$(dirname "${clients[c - 1]}")/tests/windows/remote-shell.exe")
      fi
      run+=(--dorva-path="$build/dorva" src/file "localhost:$work/shell/c$c/")
      ;;
  esac
  printf '%s\n' "${run[@]}"
}

# measure CLIENT SCENARIO: one timed run, its seconds appended to the
# scenario's list and its byte counts kept.
measure() {
  local words t0 t1 out
  mapfile -t words < <(command "$1" "$2")
  case $2 in
    new) rm -rf "$work/module/c$1" ;;
    shell) rm -rf "$work/shell/c$1" ;;
  esac
  t0=$(now)
  out=$(cd "$work" && "${words[@]}")
  t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$work/times-$1-$2"
  echo "$(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$out" | tr -d '\r') $(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' <<<"$out" | tr -d '\r')" >"$work/bytes-$1-$2"
}

scenarios=(new same shell)
for s in start-up "${scenarios[@]}"; do
  for ((r = 0; r < rounds; r++)); do
    for ((c = 0; c <= ${#clients[@]}; c++)); do
      [ "$s" = start-up ] && [ "$c" -eq 0 ] && continue
      [ "$s" = shell ] && [ "$c" -gt 0 ] && [ ! -f "$(dirname "${clients[c - 1]}")/tests/windows/remote-shell.exe" ] && continue
      measure "$c" "$s"
    done
  done
  if [ "$s" != start-up ]; then
    for ((c = 1; c <= ${#clients[@]}; c++)); do
      dest=$work/module/c$c/file
      [ "$s" = shell ] && dest=$work/shell/c$c/file
      [ -f "$work/times-$c-$s" ] || continue
      cmp -s "$work/src/file" "$dest" || { echo "windows_push_run: ${names[c]} copy ($s) differs" >&2; exit 1; }
    done
  fi
done

med() { median <"$work/times-$1-$2"; }
echo "windows_push_run: $size_mb MiB, medians of $rounds rounds"
for ((c = 0; c <= ${#clients[@]}; c++)); do
  start=
  if [ "$c" -gt 0 ]; then
    start=$(med "$c" start-up)
    printf '%-18s %-10s %8.3f s\n' "${names[c]}" "start-up" "$start"
  fi
  for s in "${scenarios[@]}"; do
    [ -f "$work/times-$c-$s" ] || continue
    sec=$(med "$c" "$s")
    base=$(med 0 "$s")
    read -r w rd <"$work/bytes-$c-$s"
    off=
    [ -n "$start" ] && off=$(printf ' | less Wine start-up %5.2fx' "$(echo "($sec - $start) / $base" | bc -l)")
    label=$s
    [ "$s" = same ] && label="same -I"
    [ "$s" = shell ] && label="new shell"
    printf '%-18s %-10s %8.3f s %10s B written %6s B read %7.1f MB/s | ratio to Linux %5.2fx%s\n' \
      "${names[c]}" "$label" "$sec" "$w" "$rd" "$(echo "$size_mb / $sec" | bc -l)" "$(echo "$sec / $base" | bc -l)" "$off"
  done
done
