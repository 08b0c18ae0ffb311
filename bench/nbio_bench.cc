// Throughput of the pipe pump layer in each direction over a real pipe, with
// the transport's 256-byte rings and with 64 KiB rings. Every iteration also
// moves the same bytes over a plain pipe (blocking read/write, no pump), so
// each result carries its own baseline from the same run: `MB/s` is the pump
// layer, `plain_MB/s` the bare pipe, `slowdown` how many times longer the
// pump layer takes than the bare pipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/nbio.h"
#include "transport/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t CHUNK = 64 * 1024;

void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t k = platform_write(fd, {data, static_cast<size_t>(std::min(n, CHUNK))});
        if (k <= 0) return;
        data += k;
        n -= static_cast<size_t>(k);
    }
}

void read_all(int fd, char* buffer, size_t n) {
    while (n > 0) {
        ssize_t k = platform_read(fd, {buffer, static_cast<size_t>(std::min(n, CHUNK))});
        if (k <= 0) return;
        n -= static_cast<size_t>(k);
    }
}

// Seconds to move n bytes over a plain pipe, reading (or writing) on this
// thread and serving the other end on a helper thread.
double plain_pipe_seconds(size_t n, bool reading) {
    int fds[2];
    if (platform_pipe(fds) != 0) return 0;
    std::vector<char> data(CHUNK, 'p');
    std::vector<char> sink(CHUNK);
    auto start = clock_type::now();
    if (reading) {
        std::thread writer([&] {
            for (size_t left = n; left > 0;) {
                size_t k = std::min(left, CHUNK);
                write_all(fds[1], data.data(), k);
                left -= k;
            }
        });
        read_all(fds[0], sink.data(), n);
        writer.join();
    } else {
        std::thread reader([&] { read_all(fds[0], sink.data(), n); });
        for (size_t left = n; left > 0;) {
            size_t k = std::min(left, CHUNK);
            write_all(fds[1], data.data(), k);
            left -= k;
        }
        reader.join();
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    platform_close(fds[0]);
    platform_close(fds[1]);
    return seconds;
}

// Seconds to move n bytes through the pump layer with rings of ring bytes:
// reading from the pipe's read end, or writing into its write end.
double pump_seconds(size_t n, int ring, bool reading) {
    int fds[2];
    if (platform_pipe(fds) != 0) return 0;
    std::vector<char> data(CHUNK, 'q');
    std::vector<char> sink(CHUNK);
    double seconds = 0;
    if (reading) {
        if (nbio_register(fds[0], ring, 0) != 0) return 0;
        auto start = clock_type::now();
        std::thread writer([&] {
            for (size_t left = n; left > 0;) {
                size_t k = std::min(left, CHUNK);
                write_all(fds[1], data.data(), k);
                left -= k;
            }
        });
        for (size_t got = 0; got < n;) {
            if (nbio_wait_readable(fds[0], 1000) <= 0) break;
            got += static_cast<size_t>(nbio_read(fds[0], {sink.data(), CHUNK}));
        }
        writer.join();
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        nbio_close(fds[0]);
        platform_close(fds[1]);
    } else {
        if (nbio_register(fds[1], 0, ring) != 0) return 0;
        auto start = clock_type::now();
        std::thread reader([&] { read_all(fds[0], sink.data(), n); });
        for (size_t put = 0; put < n;) {
            if (nbio_wait_writable(fds[1], 1000) <= 0) break;
            int k = nbio_write(fds[1], {data.data(), std::min(n - put, CHUNK)});
            if (k < 0) break;
            put += static_cast<size_t>(k);
        }
        reader.join();  // every byte has left the ring and crossed the pipe
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        nbio_close(fds[1]);
        platform_close(fds[0]);
    }
    return seconds;
}

void run(benchmark::State& state, bool reading) {
    platform_startup();
    int ring = static_cast<int>(state.range(0));
    // The reader thread moves one byte per read call: keep its runs short.
    size_t n = reading ? 256 * 1024 : 8 * 1024 * 1024;
    double pump_total = 0;
    double plain_total = 0;
    for (auto _ : state) {
        double pump = pump_seconds(n, ring, reading);
        plain_total += plain_pipe_seconds(n, reading);
        pump_total += pump;
        state.SetIterationTime(pump);
    }
    double bytes = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB/s"] = bytes / pump_total / 1e6;
    state.counters["plain_MB/s"] = bytes / plain_total / 1e6;
    state.counters["slowdown"] = pump_total / plain_total;
}

void pump_read(benchmark::State& state) {
    run(state, true);
}
void pump_write(benchmark::State& state) {
    run(state, false);
}

}  // namespace

BENCHMARK(pump_read)->Arg(256)->Arg(64 * 1024)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pump_write)->Arg(256)->Arg(64 * 1024)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
