// Building an exclude list of 20,000 and of 200,000 patterns, as the client
// does for --exclude/--exclude-from (add_exclude_to) and as the peer does for
// the list a client sends (receive_excludes over a socketpair whose far end
// a thread fills). Reported per 100,000 patterns: the same figure at both
// sizes means linear growth. The baseline of the same run is compiling the
// same patterns into a plain vector (make_exclude alone), the least an
// addition can cost: ratio_vs_compile is the list's overhead on top of it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "filelist/exclude.h"
#include "protocol/io.h"

namespace {

std::vector<std::string> numbered_patterns(int n) {
    static const char* const kinds[] = {"*.o%d", "keep%d*", "dir%d/", "/top%d", "a/b/c%d"};
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    char text[64];
    for (int i = 0; i < n; ++i) {
        snprintf(text, sizeof text, kinds[i % 5], i);
        out.emplace_back(text);
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The baseline: each pattern compiled into a vector reserved beforehand.
double compile_seconds(const std::vector<std::string>& patterns) {
    std::vector<exclude_pattern> compiled;
    compiled.reserve(patterns.size());
    auto start = std::chrono::steady_clock::now();
    for (const std::string& p : patterns) compiled.push_back(make_exclude(p.c_str(), 0));
    return seconds_since(start);
}

void report(benchmark::State& state, double seconds, double baseline, int n) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["patterns"] = n;
    state.counters["ms_per_100k_patterns"] = seconds * 1e3 / runs * 100000.0 / n;
    state.counters["compile_ms_per_100k_patterns"] = baseline * 1e3 / runs * 100000.0 / n;
    state.counters["ratio_vs_compile"] = seconds / baseline;
}

void BM_add_exclude(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> patterns = numbered_patterns(n);
    double seconds = 0, baseline = 0;
    exclude_list list;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const std::string& p : patterns) add_exclude_to(p.c_str(), &list, 0);
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        seconds += took;
        add_exclude_to("!", &list, 0);
        baseline += compile_seconds(patterns);
    }
    report(state, seconds, baseline, n);
}
BENCHMARK(BM_add_exclude)
    ->Arg(20000)
    ->Arg(200000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_receive_excludes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> patterns = numbered_patterns(n);
    std::string wire;
    for (const std::string& p : patterns) {
        const auto len = static_cast<uint32_t>(p.size());
        for (int b = 0; b < 4; ++b) wire.push_back(static_cast<char>((len >> (8 * b)) & 0xFF));
        wire += p;
    }
    wire.append(4, '\0');
    double seconds = 0, baseline = 0;
    exclude_list list;
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        std::thread feeder([&] {
            for (size_t at = 0; at < wire.size();) {
                ssize_t w = write(fds[1], wire.data() + at, wire.size() - at);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
        });
        stream io(fds[0], fds[0]);
        io.set_read_ahead();
        auto start = std::chrono::steady_clock::now();
        receive_excludes(io, &list);
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        seconds += took;
        feeder.join();
        close(fds[0]);
        close(fds[1]);
        add_exclude_to("!", &list, 0);
        baseline += compile_seconds(patterns);
    }
    report(state, seconds, baseline, n);
}
BENCHMARK(BM_receive_excludes)
    ->Arg(20000)
    ->Arg(200000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
