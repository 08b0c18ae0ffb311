// Speed of the checksums, each next to a baseline measured in the same run.
//
// md4_*: our MD4 variant against a reference MD4 over the same bytes, on
// whole buffers and on 700-byte blocks (the block checksum's usual size).
// The reference is OpenSSL's MD4 from its legacy provider when the build
// found OpenSSL (DORVA_BENCH_OPENSSL), else a plain RFC 1320 transcription
// kept in this file. Counters: `MB/s` ours, `ref_MB/s` the reference,
// `speed_vs_ref` ours divided by the reference (goal: at least 0.9).
//
// many_block_checksums: block checksums of many blocks at once against one
// call per block (the peer's checksum sets, the matcher's unchanged runs).
//
// rolling_checksum_blocks: the rolling checksum of whole blocks against the
// byte-at-a-time definition.
//
// rolling_search: the matcher's inner step, a rolling update and a tag-table
// lookup per byte, over 256 MiB of random data; `MB/s` is that, `sum_MB/s`
// a plain pass adding up the same bytes, `slowdown` the ratio of the times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/checksum.h"
#include "protocol/compat.h"

#ifdef DORVA_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

std::vector<char> random_buffer(size_t n, uint32_t seed) {
    std::vector<char> v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return v;
}

#ifdef DORVA_BENCH_OPENSSL
struct openssl_md4 {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    openssl_md4() {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        md = EVP_MD_fetch(nullptr, "MD4", nullptr);
        ctx = EVP_MD_CTX_new();
    }
    ~openssl_md4() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    bool ok() const { return md && ctx; }
    void digest(const char* data, size_t n, unsigned char* out) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data, n);
        unsigned int len = 16;
        EVP_DigestFinal_ex(ctx, out, &len);
    }
    static const char* name() { return "OpenSSL MD4 (legacy provider)"; }
};
using reference_md4 = openssl_md4;
#else
// RFC 1320 as written: a loop over the rounds with table-driven shifts.
struct plain_md4 {
    bool ok() const { return true; }
    static uint32_t rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
    static void block(uint32_t st[4], const unsigned char* p) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 |
                   static_cast<uint32_t>(p[4 * i + 3]) << 24;
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
        static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
        static const int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
        static const int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rotl(a + ((b & c) | (~b & d)) + x[i], s1[i % 4]);
            a = d, d = c, c = b, b = t;
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t t =
                rotl(a + ((b & c) | (b & d) | (c & d)) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
            a = d, d = c, c = b, b = t;
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t t = rotl(a + (b ^ c ^ d) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
            a = d, d = c, c = b, b = t;
        }
        st[0] += a, st[1] += b, st[2] += c, st[3] += d;
    }
    void digest(const char* data, size_t n, unsigned char* out) {
        uint32_t st[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        size_t i = 0;
        for (; i + 64 <= n; i += 64) block(st, p + i);
        unsigned char pad[128] = {};
        size_t r = n - i;
        std::memcpy(pad, p + i, r);
        pad[r] = 0x80;
        size_t total = r < 56 ? 64 : 128;
        uint64_t bits = static_cast<uint64_t>(n) * 8;
        for (int k = 0; k < 8; ++k)
            pad[total - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
        for (size_t o = 0; o < total; o += 64) block(st, pad + o);
        std::memcpy(out, st, 16);
    }
    static const char* name() { return "plain RFC 1320 MD4"; }
};
using reference_md4 = plain_md4;
#endif

// Both digests over the same data in pieces of piece bytes, timed apart.
void run_md4(benchmark::State& state, size_t piece) {
    const size_t total = 8 << 20;
    std::vector<char> data = random_buffer(total, 1);
    reference_md4 ref;
    if (!ref.ok()) {
        state.SkipWithError("reference MD4 not available");
        return;
    }
    char out[16];
    unsigned char ref_out[16];
    // Lengths that are not multiples of 64 give the same digest in both.
    {
        md4_context ctx;
        md4_begin(&ctx);
        md4_update(&ctx, {data.data(), 1000});
        md4_result(&ctx, out);
        ref.digest(data.data(), 1000, ref_out);
        if (std::memcmp(out, ref_out, 16) != 0) {
            state.SkipWithError("reference MD4 disagrees");
            return;
        }
    }
    double ours_s = 0, ref_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (size_t o = 0; o < total; o += piece) {
            md4_context ctx;
            md4_begin(&ctx);
            md4_update(&ctx, {data.data() + o, static_cast<size_t>(piece)});
            md4_result(&ctx, out);
            benchmark::DoNotOptimize(out);
        }
        auto t1 = clock_type::now();
        for (size_t o = 0; o < total; o += piece) {
            ref.digest(data.data() + o, piece, ref_out);
            benchmark::DoNotOptimize(ref_out);
        }
        auto t2 = clock_type::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        ref_s += std::chrono::duration<double>(t2 - t1).count();
    }
    double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB/s"] = mb / ours_s;
    state.counters["ref_MB/s"] = mb / ref_s;
    state.counters["speed_vs_ref"] = ref_s / ours_s;
    state.SetLabel(reference_md4::name());
}

void md4_whole_buffer(benchmark::State& state) {
    run_md4(state, 1 << 20);
}
void md4_700_byte_blocks(benchmark::State& state) {
    run_md4(state, 700);
}

// Block checksums of 8 MiB cut into blocks of the given length: all at once
// (get_checksum2_run) against one get_checksum2 call per block, same run.
// `speedup` is the one-at-a-time time over the all-at-once time.
void many_block_checksums(benchmark::State& state) {
    const size_t total = 8 << 20;
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<char> data = random_buffer(total, 4);
    const size_t count = (total + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
    std::vector<char> many(count * SUM_LENGTH), one(count * SUM_LENGTH);
    double many_s = 0, one_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        get_checksum2_run({data.data(), static_cast<size_t>(total)}, n, 0, many.data());
        benchmark::DoNotOptimize(many.data());
        auto t1 = clock_type::now();
        for (size_t i = 0; i < count; ++i) {
            const size_t off = i * static_cast<size_t>(n);
            get_checksum2(
                {data.data() + off, static_cast<size_t>(std::min<size_t>(n, total - off))}, 0,
                one.data() + i * SUM_LENGTH);
        }
        benchmark::DoNotOptimize(one.data());
        auto t2 = clock_type::now();
        many_s += std::chrono::duration<double>(t1 - t0).count();
        one_s += std::chrono::duration<double>(t2 - t1).count();
    }
    if (many != one) state.SkipWithError("the sums differ");
    double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB/s"] = mb / many_s;
    state.counters["one_MB/s"] = mb / one_s;
    state.counters["speedup"] = one_s / many_s;
}

// The rolling checksum of whole blocks (each block the matcher starts on
// and each one the peer describes) against the byte-at-a-time definition.
void rolling_checksum_blocks(benchmark::State& state) {
    const size_t total = 8 << 20;
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<char> data = random_buffer(total, 5);
    double ours_s = 0, plain_s = 0;
    uint32_t ours = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (size_t o = 0; o + static_cast<size_t>(n) <= total; o += static_cast<size_t>(n))
            ours += rolling_checksum({data.data() + o, static_cast<size_t>(n)});
        benchmark::DoNotOptimize(ours);
        auto t1 = clock_type::now();
        for (size_t o = 0; o + static_cast<size_t>(n) <= total; o += static_cast<size_t>(n)) {
            uint32_t s1 = 0, s2 = 0;
            const auto* p = reinterpret_cast<const signed char*>(data.data() + o);
            for (int32_t i = 0; i < n; ++i) {
                s1 += static_cast<uint32_t>(p[i]);
                s2 += s1;
            }
            plain += (s1 & 0xFFFF) | (s2 << 16);
        }
        benchmark::DoNotOptimize(plain);
        auto t2 = clock_type::now();
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
    }
    if (ours != plain) state.SkipWithError("the sums differ");
    double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB/s"] = mb / ours_s;
    state.counters["plain_MB/s"] = mb / plain_s;
    state.counters["speedup"] = plain_s / ours_s;
}

void rolling_search(benchmark::State& state) {
    const size_t total = 256u << 20;
    const int32_t k = 700;
    std::vector<char> data = random_buffer(total, 2);
    // A tag table as the matcher builds it: a few thousand blocks present.
    std::vector<int32_t> table(65536, -1);
    std::vector<char> blocks = random_buffer(4000 * k, 3);
    for (int i = 0; i < 4000; ++i)
        table[checksum_tag(rolling_checksum({blocks.data() + i * k, static_cast<size_t>(k)}))] = i;

    double search_s = 0, sum_s = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        rolling_sum r;
        r.start({data.data(), static_cast<size_t>(k)});
        int64_t hits = 0;
        const char* p = data.data();
        for (size_t o = 0; o + k < total; ++o) {
            hits += table[r.tag()] >= 0;
            r.roll(p[o], p[o + k], k);
        }
        benchmark::DoNotOptimize(hits);
        auto t1 = clock_type::now();
        uint32_t sum = 0;
        for (size_t o = 0; o < total; ++o) sum += static_cast<unsigned char>(p[o]);
        benchmark::DoNotOptimize(sum);
        auto t2 = clock_type::now();
        search_s += std::chrono::duration<double>(t1 - t0).count();
        sum_s += std::chrono::duration<double>(t2 - t1).count();
    }
    double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB/s"] = mb / search_s;
    state.counters["sum_MB/s"] = mb / sum_s;
    state.counters["slowdown"] = search_s / sum_s;
}

}  // namespace

BENCHMARK(md4_whole_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(md4_700_byte_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(many_block_checksums)->Unit(benchmark::kMillisecond)->Arg(700)->Arg(2048)->Arg(8192);
BENCHMARK(rolling_checksum_blocks)->Unit(benchmark::kMillisecond)->Arg(700)->Arg(23168);
BENCHMARK(rolling_search)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
