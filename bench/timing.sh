# Timing helpers of the whole-run scripts in bench/; sourced, not run.
now() { date +%s.%N; }
# seconds COMMAND... -> wall seconds of the command (its output discarded)
seconds() {
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}
# stats "t1 t2 ..." -> "median spread" (spread: (max - min) / median)
stats() {
    python3 -c 'import sys, statistics as s
v = [float(x) for x in sys.argv[1:]]
m = s.median(v)
print("%.4f %.3f" % (m, (max(v) - min(v)) / m if m else 0))' $1
}
