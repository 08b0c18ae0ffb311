// The cost of progress_update on a call that prints nothing, against its
// baseline, one bare read of the progress clock: the matcher calls it for
// every token run, so it should cost little more than that read. Compare
// the two timings of one run (ratio progress_update / clock read).
#include <benchmark/benchmark.h>

#include "base/settings.h"
#include "base/stats.h"

namespace {

void BM_clock_read_baseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(progress_clock());
}
BENCHMARK(BM_clock_read_baseline);

// --progress on, the file started, and the offset never 1000 bytes past
// the last line printed: every call is gated and prints nothing.
void BM_progress_update_silent(benchmark::State& state) {
    settings.progress = 1;
    last_printed_offset = int64_t{1} << 50;
    last_print_time = progress_clock();
    file_start_time = progress_clock();
    int64_t offset = 0;
    for (auto _ : state) {
        progress_update(offset, int64_t{1} << 40);
        offset += 64;
    }
    settings.progress = 0;
    benchmark::DoNotOptimize(offset);
}
BENCHMARK(BM_progress_update_silent);

}  // namespace

BENCHMARK_MAIN();
