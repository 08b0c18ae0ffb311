#!/usr/bin/env bash
# Whole-run scenarios, each timed next to its baseline in the same run and on
# the same data, ROUNDS times (alternating ours and the baseline), reported
# as the median, the spread ((max - min) / median) and the ratio of medians:
#   new        a new file: dorva-up vs cat FILE | SHELL HOST cat > DEST
#              (and one MD4 pass over the file, the least a push can take)
#   new/ssh    the same through a real sshd on loopback (one cipher for both)
#   same -I    the file unchanged, every block checked again, vs one read
#              plus two MD4 passes (openssl dgst -md4 twice); and its bytes
#              on the wire
#   changes    128 scattered random changes of 40 KiB: bytes on the wire in
#              both directions vs zstd --long=30 --patch-from, and wall time
#              vs xdelta3 -e -s; then the bytes on the wire for one changed
#              byte in the middle of the same file
#   tree       a new tree of 20,000 files vs tar cf - | SHELL HOST tar xf -
#   tree same  the tree unchanged vs find SRC DEST -printf ''
#   compress   a new text file of TEXT_MB with -z vs gzip -6 on one core, and
#              the bytes the client wrote vs gzip's output
#   memory     peak resident memory of client and peer, MEM_MB file vs 64 MiB
#   million    a new tree of MILLION_FILES files of 0-1000 bytes in
#              MILLION_FOLDERS folders vs tar cf - | SHELL HOST tar xf -; the
#              peak memory per entry of client and peer above that of an
#              empty push; the tree unchanged vs find SRC DEST -printf ''
# Usage: bench/goals_run.sh [BUILD_DIR]
# Settings: ROUNDS (3), SIZE_MB (512), TEXT_MB (128), TREE_FILES (20000), MEM_MB (4096;
# 0 skips), SSH (1; 0 skips), CIPHER (aes128-gcm@openssh.com), MILLION_FILES
# (1000000), MILLION_FOLDERS (1000), SCENARIOS (the names to run, of: new ssh
# same changes tree compress memory million; default all).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
rounds=${ROUNDS:-3}
size_mb=${SIZE_MB:-512}
text_mb=${TEXT_MB:-128}
tree_files=${TREE_FILES:-20000}
mem_mb=${MEM_MB:-4096}
million_files=${MILLION_FILES:-1000000}
million_folders=${MILLION_FOLDERS:-1000}
use_ssh=${SSH:-1}
cipher=${CIPHER:-aes128-gcm@openssh.com}
local_shell="$top/tests/tools/local-shell"

work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-goals-XXXXXX")
sshd_pid=
cleanup() {
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

scenarios=" ${SCENARIOS:-new ssh same changes tree compress memory million} "
want() { [[ $scenarios == *" $1 "* ]]; }
# shellcheck source=bench/timing.sh
. "$top/bench/timing.sh"
# line NAME OURS_TIMES BASE_TIMES BASE_NAME GOAL
line() {
    local ours base
    read -r om os <<<"$(stats "$2")"
    read -r bm bs <<<"$(stats "$3")"
    printf '%-11s ours %8.3f s (spread %5.3f) | %-16s %8.3f s (spread %5.3f) | ratio %6.2fx (goal <= %s)\n' \
        "$1" "$om" "$os" "$4" "$bm" "$bs" "$(echo "$om / $bm" | bc -l)" "$5"
}
# wire_bytes STATS_OUTPUT -> bytes written plus bytes read
wire_bytes() {
    local w r
    w=$(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$1")
    r=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' <<<"$1")
    echo $((w + r))
}
push() {  # SHELL_COMMAND SRC DST OPTIONS...
    local shell=$1 src=$2 dst=$3
    shift 3
    "$build/dorva-up" "$@" -e "$shell" --dorva-path="$build/dorva" "$src" "localhost:$dst"
}

echo "rounds $rounds, file $size_mb MiB, tree $tree_files files, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- a new file -------------------------------------------------------------
# Peak memory, for the memory and million scenarios: the peer under
# time(1), which writes its peak resident memory (KB) to $PEER_MEM; the
# client's own high-water mark sampled from /proc while it runs (time(1)
# would report the largest of it and its children, the peer among them).
cat >"$work/peer-timed" <<EOF
#!/bin/sh
exec /usr/bin/time -o "\$PEER_MEM" -f %M "$build/dorva" "\$@"
EOF
chmod +x "$work/peer-timed"
cat >"$work/sample_peak.py" <<'EOF'
import subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while p.poll() is None:
    try:
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.005)
if p.returncode != 0:
    sys.exit("client exited with %d" % p.returncode)
print(peak)
EOF

mkdir -p "$work/src"
if want new || want ssh || want same || want changes; then
    head -c $((size_mb * 1048576)) /dev/urandom >"$work/src/file"
fi
mkdir -p "$work/dst"
if want new; then
    ours=
    base=
    floor=
    for _ in $(seq "$rounds"); do
        rm -rf "$work/dst" "$work/cat-out"
        mkdir -p "$work/dst"
        ours+=" $(seconds push "$local_shell" "$work/src/" "$work/dst/" -a)"
        cmp -s "$work/src/file" "$work/dst/file" || { echo "new: copy differs" >&2; exit 1; }
        base+=" $(seconds sh -c 'cat "$1" | "$2" localhost cat >"$3"' sh "$work/src/file" "$local_shell" "$work/cat-out")"
        floor+=" $("$build/bench/md4_pass" "$work/src/file" 2>/dev/null)"
    done
    line "new" "$ours" "$base" "cat | cat" "1.3"
    # Each end runs the whole-file MD4 over every byte, one stream that
    # cannot be split: one pass over the file is the least a push can take.
    read -r fm fs <<<"$(stats "$floor")"
    read -r om _ <<<"$(stats "$ours")"
    read -r bm _ <<<"$(stats "$base")"
    printf '%-11s MD4 %9.3f s (spread %5.3f) | vs cat | cat %6.2fx | ours vs MD4 pass %6.2fx\n' \
        "new floor" "$fm" "$fs" "$(echo "$fm / $bm" | bc -l)" "$(echo "$om / $fm" | bc -l)"
fi

# ---- the same through a real sshd -------------------------------------------
if want ssh && [ "$use_ssh" = 1 ] && command -v sshd >/dev/null && [ "$(id -u)" = 0 ]; then
    ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
    ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
    cp "$work/client_key.pub" "$work/authorized_keys"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
Ciphers $cipher
EOF
    sshd_bin=$(command -v sshd)
    if [ -d /run/sshd ]; then
        "$sshd_bin" -D -f "$work/sshd_config" 2>"$work/sshd.log" &
    else
        unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec "$@"' sh \
            "$sshd_bin" -D -f "$work/sshd_config" 2>"$work/sshd.log" &
    fi
    sshd_pid=$!
    ssh_cmd="ssh -p $port -i $work/client_key -c $cipher -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
    for _ in $(seq 50); do $ssh_cmd 127.0.0.1 true 2>/dev/null && break; sleep 0.1; done
    ours=
    base=
    for _ in $(seq "$rounds"); do
        rm -rf "$work/dst" "$work/cat-out"
        mkdir -p "$work/dst"
        ours+=" $(seconds push "$ssh_cmd" "$work/src/" "$work/dst/" -a)"
        cmp -s "$work/src/file" "$work/dst/file" || { echo "new/ssh: copy differs" >&2; exit 1; }
        base+=" $(seconds sh -c 'cat "$1" | $2 127.0.0.1 "cat > $3"' sh "$work/src/file" "$ssh_cmd" "$work/cat-out")"
    done
    line "new/ssh" "$ours" "$base" "cat | ssh cat" "1.15"
fi

# ---- the file unchanged, every block checked -----------------------------------
if want same; then
    cmp -s "$work/src/file" "$work/dst/file" || push "$local_shell" "$work/src/" "$work/dst/" -a >/dev/null
    ours=
    base=
    same_wire=0
    for _ in $(seq "$rounds"); do
        t0=$(now)
        out=$(push "$local_shell" "$work/src/" "$work/dst/" -a -I --stats)
        t1=$(now)
        ours+=" $(echo "$t1 - $t0" | bc -l)"
        same_wire=$(wire_bytes "$out")
        base+=" $(seconds sh -c 'cat "$1" >/dev/null; openssl dgst -md4 -provider legacy -provider default "$1" "$1"' sh "$work/src/file")"
    done
    line "same -I" "$ours" "$base" "read + 2 MD4" "1.5"
    printf '%-11s wire %12d B\n' "same -I" "$same_wire"
fi

# ---- 128 scattered changes of 40 KiB ------------------------------------------
if want changes; then
    cp "$work/src/file" "$work/old"
    python3 - "$work/src/file" <<'EOF'
import os, random, sys
rnd = random.Random(7)
size = os.path.getsize(sys.argv[1])
with open(sys.argv[1], "r+b") as f:
    for i in range(128):
        f.seek(rnd.randrange(0, size - 40960))
        f.write(rnd.randbytes(40960))
EOF
    ours=
    base=
    wire=0
    for _ in $(seq "$rounds"); do
        cp "$work/old" "$work/dst/file"
        touch -d "2000-01-01" "$work/dst/file"
        t0=$(now)
        out=$(push "$local_shell" "$work/src/" "$work/dst/" -a --stats)
        t1=$(now)
        ours+=" $(echo "$t1 - $t0" | bc -l)"
        cmp -s "$work/src/file" "$work/dst/file" || { echo "changes: copy differs" >&2; exit 1; }
        w=$(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$out")
        r=$(sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p' <<<"$out")
        wire=$((w + r))
        if command -v xdelta3 >/dev/null; then
            base+=" $(seconds xdelta3 -e -f -s "$work/old" "$work/src/file" "$work/xdelta.out")"
        fi
    done
    zstd -q -f --long=30 --patch-from="$work/old" "$work/src/file" -o "$work/patch.zst" 2>/dev/null || true
    zbytes=$(stat -c %s "$work/patch.zst" 2>/dev/null || echo 0)
    if [ "$zbytes" -gt 0 ]; then
        printf '%-11s wire %12d B | zstd --patch-from %12d B | ratio %6.2fx (goal <= 1.6)\n' \
            "changes" "$wire" "$zbytes" "$(echo "$wire / $zbytes" | bc -l)"
    fi
    [ -n "$base" ] && line "changes" "$ours" "$base" "xdelta3 -e" "1.0"
    # One changed byte in the middle of the same old file: what the block
    # length costs when the change is as small as it gets.
    mkdir -p "$work/byte-src" "$work/byte-dst"
    cp "$work/old" "$work/byte-src/file"
    python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0x5a]))' \
        "$work/byte-src/file" $((size_mb * 524288 + 12345))
    cp "$work/old" "$work/byte-dst/file"
    touch -d "2000-01-01" "$work/byte-dst/file"
    out=$(push "$local_shell" "$work/byte-src/" "$work/byte-dst/" -a --stats)
    cmp -s "$work/byte-src/file" "$work/byte-dst/file" || { echo "one byte: copy differs" >&2; exit 1; }
    printf '%-11s wire %12d B\n' "one byte" "$(wire_bytes "$out")"
    rm -rf "$work/byte-src" "$work/byte-dst"
fi

# ---- a tree of small files -----------------------------------------------------
if want tree; then
    mkdir -p "$work/tree"
    python3 - "$work/tree" "$tree_files" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 200), "e%02d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 17000)))
EOF
    ours=
    base=
    for _ in $(seq "$rounds"); do
        rm -rf "$work/tree-dst" "$work/tar-dst"
        mkdir -p "$work/tree-dst" "$work/tar-dst"
        ours+=" $(seconds push "$local_shell" "$work/tree/" "$work/tree-dst/" -a)"
        base+=" $(seconds sh -c 'tar cf - -C "$1" . | "$2" localhost tar xf - -C "$3"' sh "$work/tree" "$local_shell" "$work/tar-dst")"
    done
    line "tree" "$ours" "$base" "tar | tar" "1.0"
    ours=
    base=
    for _ in $(seq "$rounds"); do
        ours+=" $(seconds push "$local_shell" "$work/tree/" "$work/tree-dst/" -a)"
        base+=" $(seconds find "$work/tree" "$work/tree-dst" -printf '')"
    done
    line "tree same" "$ours" "$base" "find -printf ''" "5"
fi

# ---- a new text file with -z -----------------------------------------------------
if want compress; then
    # Deterministic text: words of a made-up language with Zipf-like
    # frequencies, in lines of twelve words.
    mkdir -p "$work/text"
    python3 - "$work/text/words.txt" "$text_mb" <<'EOF'
import itertools, random, sys
rng = random.Random(20261225)
syllables = [c + v for c in "bcdfghjklmnprstvwz" for v in ("a", "e", "i", "o", "u", "ai", "ou")]
words = sorted({"".join(rng.choice(syllables) for _ in range(rng.choice((1, 2, 2, 3, 3, 4))))
                for _ in range(30000)})
rng.shuffle(words)
weights = list(itertools.accumulate(1.0 / (r + 1) for r in range(len(words))))
target = int(sys.argv[2]) * 1048576
with open(sys.argv[1], "w") as out:
    written = 0
    while written < target:
        chosen = rng.choices(words, cum_weights=weights, k=120000)
        block = "".join(" ".join(chosen[i:i + 12]) + ".\n" for i in range(0, len(chosen), 12))
        block = block[:target - written]
        out.write(block)
        written += len(block)
EOF
    ours=
    base=
    for _ in $(seq "$rounds"); do
        rm -rf "$work/text-dst"
        mkdir -p "$work/text-dst"
        t0=$(now)
        out=$(push "$local_shell" "$work/text/" "$work/text-dst/" -a -z --stats)
        t1=$(now)
        ours+=" $(echo "$t1 - $t0" | bc -l)"
        cmp -s "$work/text/words.txt" "$work/text-dst/words.txt" ||
            { echo "compress: copy differs" >&2; exit 1; }
        zwritten=$(sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p' <<<"$out")
        base+=" $(seconds sh -c 'gzip -6 -c "$1" >"$2"' sh "$work/text/words.txt" "$work/text.gz")"
    done
    gbytes=$(stat -c %s "$work/text.gz")
    line "compress" "$ours" "$base" "gzip -6" "0.22"
    printf '%-11s written %12d B | gzip -6 %12d B | ratio %6.3fx\n' \
        "compress" "$zwritten" "$gbytes" "$(echo "$zwritten / $gbytes" | bc -l)"
    rm -rf "$work/text" "$work/text-dst" "$work/text.gz"
fi

# ---- peak memory ---------------------------------------------------------------
if want memory && [ "$mem_mb" -gt 0 ]; then
    peak() {  # MB -> "client_kb peer_kb"
        rm -rf "$work/mem" "$work/mem-dst"
        mkdir -p "$work/mem" "$work/mem-dst"
        truncate -s "${1}M" "$work/mem/file"
        PEER_MEM="$work/peer-mem" python3 "$work/sample_peak.py" "$build/dorva-up" -a \
            -e "$local_shell" --dorva-path="$work/peer-timed" "$work/mem/" \
            "localhost:$work/mem-dst/" >"$work/client-mem"
        echo "$(cat "$work/client-mem") $(cat "$work/peer-mem")"
        rm -rf "$work/mem" "$work/mem-dst"
    }
    read -r c_small p_small <<<"$(peak 64)"
    read -r c_big p_big <<<"$(peak "$mem_mb")"
    printf '%-11s client %8d KB (64 MiB: %8d KB) ratio %5.2fx | peer %8d KB (64 MiB: %8d KB) ratio %5.2fx (goal <= 1.2)\n' \
        "memory" "$c_big" "$c_small" "$(echo "$c_big / $c_small" | bc -l)" \
        "$p_big" "$p_small" "$(echo "$p_big / $p_small" | bc -l)"
fi

# ---- a million small files -------------------------------------------------------
if want million; then
    m="$work/million"
    mkdir -p "$m"
    python3 - "$m/src" "$million_files" "$million_folders" <<'EOF'
import os, random, sys
root, n, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(3)
for d in range(folders):
    os.makedirs(os.path.join(root, "d%04d" % d))
for i in range(n):
    with open(os.path.join(root, "d%04d" % (i % folders), "f%07d" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 1000)))
EOF
    entries=$((million_files + million_folders + 1))
    # measured_push SRC DST -> "seconds client_kb peer_kb"
    measured_push() {
        local t0 t1 client
        t0=$(now)
        client=$(PEER_MEM="$m/peer-mem" python3 "$work/sample_peak.py" "$build/dorva-up" -a \
            -e "$local_shell" --dorva-path="$work/peer-timed" "$1" "localhost:$2")
        t1=$(now)
        echo "$(echo "$t1 - $t0" | bc -l) $client $(cat "$m/peer-mem")"
    }
    mkdir -p "$m/empty" "$m/empty-dst"
    read -r _ c_empty p_empty <<<"$(measured_push "$m/empty/" "$m/empty-dst/")"
    ours=
    base=
    cmem=
    pmem=
    # Removing a million files leaves the file system busy for a while: the
    # trees go before a round and everything is written out before each
    # timed run, and the two take turns at going first.
    tar_round() {
        sync
        base+=" $(seconds sh -c 'tar cf - -C "$1" . | "$2" localhost tar xf - -C "$3"' sh "$m/src" "$local_shell" "$m/tar-dst")"
    }
    our_round() {
        local t c p
        sync
        read -r t c p <<<"$(measured_push "$m/src/" "$m/dst/")"
        ours+=" $t"
        cmem+=" $(echo "($c - $c_empty) * 1024 / $entries" | bc -l)"
        pmem+=" $(echo "($p - $p_empty) * 1024 / $entries" | bc -l)"
    }
    for round in $(seq "$rounds"); do
        rm -rf "$m/dst" "$m/tar-dst"
        mkdir -p "$m/dst" "$m/tar-dst"
        if [ $((round % 2)) = 1 ]; then
            tar_round
            our_round
        else
            our_round
            tar_round
        fi
    done
    rm -rf "$m/tar-dst"
    copied=$(find "$m/dst" -type f | wc -l)
    [ "$copied" = "$million_files" ] || { echo "million: $copied files in the copy" >&2; exit 1; }
    line "million" "$ours" "$base" "tar | tar" "1.0"
    read -r cm cs <<<"$(stats "$cmem")"
    read -r pm ps <<<"$(stats "$pmem")"
    printf '%-11s client %6.1f B/entry (spread %5.3f) | peer %6.1f B/entry (spread %5.3f) | %d entries, empty push %d / %d KB (goal <= 150)\n' \
        "million mem" "$cm" "$cs" "$pm" "$ps" "$entries" "$c_empty" "$p_empty"
    ours=
    base=
    sync
    for _ in $(seq "$rounds"); do
        ours+=" $(seconds push "$local_shell" "$m/src/" "$m/dst/" -a)"
        base+=" $(seconds find "$m/src" "$m/dst" -printf '')"
    done
    line "million same" "$ours" "$base" "find -printf ''" "1.5"
    rm -rf "$m"
fi
