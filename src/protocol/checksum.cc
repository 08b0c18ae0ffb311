// Checksums shared by both ends of the protocol.
//
// The MD4 compression function is RFC 1320's, unrolled, with the state kept
// in locals across a run of blocks so that a long buffer costs one call. The
// variant differs from RFC 1320 only in how a message ends: a message whose
// length is a multiple of 64 gets no padding block at all, and the length
// field is a 32-bit count of bytes times 8. Both ends must agree on that
// byte for byte, so the padding lives in one place (md4_update).
//
// get_checksum2 appends the seed without copying the block: whole 64-byte
// pieces are compressed straight from the caller's buffer and only the tail
// plus the seed goes through a small stack buffer; the digest is the same as
// that of the concatenated message.
#include "protocol/checksum.h"

// Vector code (many block checksums at once, the rolling checksum 32 bytes
// at a time): on x86, Windows included (its build assembles aligned vector
// moves as unaligned ones; see CMakeLists.txt).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VECTOR_SUMS 1
#else
#define VECTOR_SUMS 0
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"
#include "base/util.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"

namespace {

inline uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Runs the compression function over blocks 64-byte blocks at p.
void md4_blocks(md4_context* ctx, const unsigned char* p, size_t blocks) {
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (; blocks > 0; --blocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

#define F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// Majority: the two terms share no bits, so they add without carries and the
// addition folds into the round's other additions.
#define G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
// The message word and constant go in first: they do not wait for b, c, d.
#define R1(a, b, c, d, k, s) a = std::rotl(a + x[k] + F(b, c, d), s)
#define R2(a, b, c, d, k, s) a = std::rotl(a + (x[k] + 0x5A827999u) + G(b, c, d), s)
#define R3(a, b, c, d, k, s) a = std::rotl(a + (x[k] + 0x6ED9EBA1u) + H(b, c, d), s)
        // clang-format off
        R1(a, b, c, d, 0, 3);  R1(d, a, b, c, 1, 7);  R1(c, d, a, b, 2, 11);  R1(b, c, d, a, 3, 19);
        R1(a, b, c, d, 4, 3);  R1(d, a, b, c, 5, 7);  R1(c, d, a, b, 6, 11);  R1(b, c, d, a, 7, 19);
        R1(a, b, c, d, 8, 3);  R1(d, a, b, c, 9, 7);  R1(c, d, a, b, 10, 11); R1(b, c, d, a, 11, 19);
        R1(a, b, c, d, 12, 3); R1(d, a, b, c, 13, 7); R1(c, d, a, b, 14, 11); R1(b, c, d, a, 15, 19);

        R2(a, b, c, d, 0, 3);  R2(d, a, b, c, 4, 5);  R2(c, d, a, b, 8, 9);   R2(b, c, d, a, 12, 13);
        R2(a, b, c, d, 1, 3);  R2(d, a, b, c, 5, 5);  R2(c, d, a, b, 9, 9);   R2(b, c, d, a, 13, 13);
        R2(a, b, c, d, 2, 3);  R2(d, a, b, c, 6, 5);  R2(c, d, a, b, 10, 9);  R2(b, c, d, a, 14, 13);
        R2(a, b, c, d, 3, 3);  R2(d, a, b, c, 7, 5);  R2(c, d, a, b, 11, 9);  R2(b, c, d, a, 15, 13);

        R3(a, b, c, d, 0, 3);  R3(d, a, b, c, 8, 9);  R3(c, d, a, b, 4, 11);  R3(b, c, d, a, 12, 15);
        R3(a, b, c, d, 2, 3);  R3(d, a, b, c, 10, 9); R3(c, d, a, b, 6, 11);  R3(b, c, d, a, 14, 15);
        R3(a, b, c, d, 1, 3);  R3(d, a, b, c, 9, 9);  R3(c, d, a, b, 5, 11);  R3(b, c, d, a, 13, 15);
        R3(a, b, c, d, 3, 3);  R3(d, a, b, c, 11, 9); R3(c, d, a, b, 7, 11);  R3(b, c, d, a, 15, 15);
        // clang-format on
#undef R3
#undef R2
#undef R1
#undef H
#undef G
#undef F

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
}

#if VECTOR_SUMS
// The compression function over several independent messages at once, one
// per lane of a vector register, written with GCC's vector types so that one
// text of the rounds serves every width. Each lane takes its 64-byte blocks
// from its own pointer; the 16 message words of all lanes are turned from
// rows into columns with unpack steps.
#define MD4_LANE_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD4_LANE_G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define MD4_LANE_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD4_LANE_STEP(f, a, b, c, d, w, s)  \
    do {                                    \
        a += (w) + f(b, c, d);              \
        a = (a << (s)) | (a >> (32 - (s))); \
    } while (0)
#define MD4_LANE_R1(a, b, c, d, k, s) MD4_LANE_STEP(MD4_LANE_F, a, b, c, d, x[k], s)
#define MD4_LANE_R2(a, b, c, d, k, s) MD4_LANE_STEP(MD4_LANE_G, a, b, c, d, x[k] + k2, s)
#define MD4_LANE_R3(a, b, c, d, k, s) MD4_LANE_STEP(MD4_LANE_H, a, b, c, d, x[k] + k3, s)
// clang-format off
#define MD4_LANE_ROUNDS(a, b, c, d)                                                                         \
    MD4_LANE_R1(a, b, c, d, 0, 3);  MD4_LANE_R1(d, a, b, c, 1, 7);  MD4_LANE_R1(c, d, a, b, 2, 11);  MD4_LANE_R1(b, c, d, a, 3, 19);  \
    MD4_LANE_R1(a, b, c, d, 4, 3);  MD4_LANE_R1(d, a, b, c, 5, 7);  MD4_LANE_R1(c, d, a, b, 6, 11);  MD4_LANE_R1(b, c, d, a, 7, 19);  \
    MD4_LANE_R1(a, b, c, d, 8, 3);  MD4_LANE_R1(d, a, b, c, 9, 7);  MD4_LANE_R1(c, d, a, b, 10, 11); MD4_LANE_R1(b, c, d, a, 11, 19); \
    MD4_LANE_R1(a, b, c, d, 12, 3); MD4_LANE_R1(d, a, b, c, 13, 7); MD4_LANE_R1(c, d, a, b, 14, 11); MD4_LANE_R1(b, c, d, a, 15, 19); \
    MD4_LANE_R2(a, b, c, d, 0, 3);  MD4_LANE_R2(d, a, b, c, 4, 5);  MD4_LANE_R2(c, d, a, b, 8, 9);   MD4_LANE_R2(b, c, d, a, 12, 13); \
    MD4_LANE_R2(a, b, c, d, 1, 3);  MD4_LANE_R2(d, a, b, c, 5, 5);  MD4_LANE_R2(c, d, a, b, 9, 9);   MD4_LANE_R2(b, c, d, a, 13, 13); \
    MD4_LANE_R2(a, b, c, d, 2, 3);  MD4_LANE_R2(d, a, b, c, 6, 5);  MD4_LANE_R2(c, d, a, b, 10, 9);  MD4_LANE_R2(b, c, d, a, 14, 13); \
    MD4_LANE_R2(a, b, c, d, 3, 3);  MD4_LANE_R2(d, a, b, c, 7, 5);  MD4_LANE_R2(c, d, a, b, 11, 9);  MD4_LANE_R2(b, c, d, a, 15, 13); \
    MD4_LANE_R3(a, b, c, d, 0, 3);  MD4_LANE_R3(d, a, b, c, 8, 9);  MD4_LANE_R3(c, d, a, b, 4, 11);  MD4_LANE_R3(b, c, d, a, 12, 15); \
    MD4_LANE_R3(a, b, c, d, 2, 3);  MD4_LANE_R3(d, a, b, c, 10, 9); MD4_LANE_R3(c, d, a, b, 6, 11);  MD4_LANE_R3(b, c, d, a, 14, 15); \
    MD4_LANE_R3(a, b, c, d, 1, 3);  MD4_LANE_R3(d, a, b, c, 9, 9);  MD4_LANE_R3(c, d, a, b, 5, 11);  MD4_LANE_R3(b, c, d, a, 13, 15); \
    MD4_LANE_R3(a, b, c, d, 3, 3);  MD4_LANE_R3(d, a, b, c, 11, 9); MD4_LANE_R3(c, d, a, b, 7, 11);  MD4_LANE_R3(b, c, d, a, 15, 15)
// clang-format on

typedef uint32_t u32x8 __attribute__((vector_size(32)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// state: the lanes' a words, then their b, c and d words. Lane j reads
// blocks 64-byte blocks from ptr[j] on.
using lanes_kernel = void (*)(uint32_t* state, const unsigned char* const* ptr, size_t blocks);

__attribute__((target("avx2"))) void md4_lanes8(uint32_t* state, const unsigned char* const* ptr,
                                                size_t blocks) {
    u32x8 a, b, c, d;
    std::memcpy(&a, state, 32);
    std::memcpy(&b, state + 8, 32);
    std::memcpy(&c, state + 16, 32);
    std::memcpy(&d, state + 24, 32);
    const u32x8 k2 = u32x8{} + 0x5A827999u;
    const u32x8 k3 = u32x8{} + 0x6ED9EBA1u;
    for (size_t blk = 0; blk < blocks; ++blk) {
        u32x8 x[16];
        for (int half = 0; half < 2; ++half) {
            __m256i r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(ptr[j] + 64 * blk + 32 * half));
            // Rows of eight words per lane into eight columns of one word.
            __m256i t[8], u[8];
            for (int j = 0; j < 8; j += 2) {
                t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
                t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
            }
            for (int j = 0; j < 8; j += 4) {
                u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
                u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
                u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
                u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
            }
            u32x8* col = x + 8 * half;
            for (int w = 0; w < 4; ++w) {
                col[w] = reinterpret_cast<u32x8>(_mm256_permute2x128_si256(u[w], u[w + 4], 0x20));
                col[w + 4] =
                    reinterpret_cast<u32x8>(_mm256_permute2x128_si256(u[w], u[w + 4], 0x31));
            }
        }
        const u32x8 aa = a, bb = b, cc = c, dd = d;
        MD4_LANE_ROUNDS(a, b, c, d);
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    std::memcpy(state, &a, 32);
    std::memcpy(state + 8, &b, 32);
    std::memcpy(state + 16, &c, 32);
    std::memcpy(state + 24, &d, 32);
}

__attribute__((target("sse2"))) void md4_lanes4(uint32_t* state, const unsigned char* const* ptr,
                                                size_t blocks) {
    u32x4 a, b, c, d;
    std::memcpy(&a, state, 16);
    std::memcpy(&b, state + 4, 16);
    std::memcpy(&c, state + 8, 16);
    std::memcpy(&d, state + 12, 16);
    const u32x4 k2 = u32x4{} + 0x5A827999u;
    const u32x4 k3 = u32x4{} + 0x6ED9EBA1u;
    for (size_t blk = 0; blk < blocks; ++blk) {
        u32x4 x[16];
        for (int quarter = 0; quarter < 4; ++quarter) {
            __m128i r[4];
            for (int j = 0; j < 4; ++j)
                r[j] = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(ptr[j] + 64 * blk + 16 * quarter));
            const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
            const __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
            const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
            u32x4* col = x + 4 * quarter;
            col[0] = reinterpret_cast<u32x4>(_mm_unpacklo_epi64(t0, t2));
            col[1] = reinterpret_cast<u32x4>(_mm_unpackhi_epi64(t0, t2));
            col[2] = reinterpret_cast<u32x4>(_mm_unpacklo_epi64(t1, t3));
            col[3] = reinterpret_cast<u32x4>(_mm_unpackhi_epi64(t1, t3));
        }
        const u32x4 aa = a, bb = b, cc = c, dd = d;
        MD4_LANE_ROUNDS(a, b, c, d);
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    std::memcpy(state, &a, 16);
    std::memcpy(state + 4, &b, 16);
    std::memcpy(state + 8, &c, 16);
    std::memcpy(state + 12, &d, 16);
}

#undef MD4_LANE_ROUNDS
#undef MD4_LANE_R3
#undef MD4_LANE_R2
#undef MD4_LANE_R1
#undef MD4_LANE_STEP
#undef MD4_LANE_H
#undef MD4_LANE_G
#undef MD4_LANE_F

// One block checksum in a lane: its whole 64-byte blocks are read in place,
// then the tail, the seed and the padding from a copy, laid out exactly as
// md4_update pads the message that get_checksum2 hashes.
struct lane_message {
    const unsigned char* data;
    size_t whole;  // 64-byte blocks at data
    size_t total;  // whole plus the blocks in tail
    size_t done;   // blocks compressed so far
    int32_t index;
    alignas(16) unsigned char tail[128];

    void prepare(const char* p, int32_t len, int32_t i, int32_t seed) {
        if (len < 0) len = 0;
        data = reinterpret_cast<const unsigned char*>(p);
        whole = static_cast<size_t>(len) / 64;
        size_t rest = static_cast<size_t>(len) - whole * 64;
        std::memset(tail, 0, sizeof tail);
        if (rest > 0) std::memcpy(tail, data + whole * 64, rest);
        if (seed != 0) {
            store_le32(tail + rest, static_cast<uint32_t>(seed));
            rest += 4;
        }
        size_t extra = rest / 64;
        if (rest % 64 != 0) {
            tail[rest] = 0x80;
            extra = rest % 64 <= 55 ? rest / 64 + 1 : 2;
            store_le32(tail + 64 * extra - 8, static_cast<uint32_t>(whole * 64 + rest) * 8);
        }
        total = whole + extra;
        done = 0;
        index = i;
    }
    const unsigned char* next_block() const {
        return done < whole ? data + 64 * done : tail + 64 * (done - whole);
    }
};

void write_state(const uint32_t* words, char* out) {
    for (int i = 0; i < 4; ++i) store_le32(reinterpret_cast<unsigned char*>(out) + 4 * i, words[i]);
}

// Keeps every lane busy: a lane whose message is done writes its sum and
// takes the next message. Runs of whole blocks that all busy lanes have go
// through the kernel in one call; otherwise one block each.
template <int L>
void checksums_in_lanes(lanes_kernel kernel, const char* const* data, const int32_t* len,
                        int32_t count, int32_t seed, char* out) {
    static const uint32_t initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    lane_message lanes[L];
    uint32_t state[4 * L];
    int32_t next = 0;
    int busy = 0;
    // Gives lane j the next message that needs a block; false when none is left.
    auto take = [&](int j) {
        while (next < count) {
            lane_message& m = lanes[j];
            m.prepare(data[next], len[next], next, seed);
            ++next;
            if (m.total == 0) {  // empty block, no seed: the initial state
                write_state(initial, out + static_cast<size_t>(m.index) * SUM_LENGTH);
                continue;
            }
            for (int w = 0; w < 4; ++w) state[w * L + j] = initial[w];
            return true;
        }
        lanes[j].index = -1;
        return false;
    };
    for (int j = 0; j < L; ++j) busy += take(j);
    const unsigned char* ptr[L];
    while (busy > 0) {
        size_t run = SIZE_MAX;
        const unsigned char* filler = nullptr;
        for (int j = 0; j < L; ++j) {
            const lane_message& m = lanes[j];
            if (m.index < 0) continue;
            run = std::min(run, m.done < m.whole ? m.whole - m.done : 0);
            ptr[j] = m.next_block();
            filler = ptr[j];
        }
        if (run == 0) run = 1;
        // Idle lanes hash a busy lane's blocks and their result is dropped.
        for (int j = 0; j < L; ++j)
            if (lanes[j].index < 0) ptr[j] = filler;
        kernel(state, ptr, run);
        for (int j = 0; j < L; ++j) {
            lane_message& m = lanes[j];
            if (m.index < 0) continue;
            m.done += run;
            if (m.done < m.total) continue;
            const uint32_t words[4] = {state[j], state[L + j], state[2 * L + j], state[3 * L + j]};
            write_state(words, out + static_cast<size_t>(m.index) * SUM_LENGTH);
            busy -= !take(j);
        }
    }
}

bool cpu_has(const char* feature) {
    if (feature[0] == 'a') {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }
    static const bool sse2 = __builtin_cpu_supports("sse2");
    return sse2;
}
#endif

}  // namespace

#if VECTOR_SUMS
namespace {

uint32_t lane_total(__m256i v) __attribute__((target("avx2")));
uint32_t lane_total(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// 32 bytes per step: within a step, byte j enters s1 once and s2 with weight
// 32 - j (multiply-adds of unsigned weights and signed bytes), and the s1 of
// all earlier steps enters s2 32 times, collected in the lanes of prior.
// All sums are taken mod 2^32, as the scalar loop's are, so the order of the
// additions does not change the result. The tail goes the scalar way.
__attribute__((target("avx2"))) uint32_t rolling_checksum_avx2(const signed char* p, int32_t n,
                                                               uint32_t& s1, uint32_t& s2) {
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i sum = _mm256_setzero_si256(), weighted = _mm256_setzero_si256(),
            prior = _mm256_setzero_si256();
    const int32_t steps = n / 32;
    for (int32_t i = 0; i < steps; ++i) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
        prior = _mm256_add_epi32(prior, sum);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, d), ones16));
        weighted =
            _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(weights, d), ones16));
    }
    s1 = lane_total(sum);
    s2 = 32 * lane_total(prior) + lane_total(weighted);
    return static_cast<uint32_t>(steps) * 32;
}

}  // namespace
#endif

uint32_t rolling_checksum(std::span<const char> data) {
    const signed char* p = reinterpret_cast<const signed char*>(data.data());
    const auto n = static_cast<int32_t>(data.size());
    uint32_t s1 = 0, s2 = 0;
    int32_t i = 0;
#if VECTOR_SUMS
    if (n >= 64 && cpu_has("avx2")) i = static_cast<int32_t>(rolling_checksum_avx2(p, n, s1, s2));
#endif
    // Four bytes per step: each byte enters s1 once and s2 with the weight of
    // the bytes left from it to the end of the input.
    for (; i + 4 <= n; i += 4) {
        s2 += 4 * (s1 + static_cast<uint32_t>(p[i])) + 3 * static_cast<uint32_t>(p[i + 1]) +
              2 * static_cast<uint32_t>(p[i + 2]) + static_cast<uint32_t>(p[i + 3]);
        s1 += static_cast<uint32_t>(p[i]) + static_cast<uint32_t>(p[i + 1]) +
              static_cast<uint32_t>(p[i + 2]) + static_cast<uint32_t>(p[i + 3]);
    }
    for (; i < n; ++i) {
        s1 += static_cast<uint32_t>(p[i]);
        s2 += s1;
    }
    return (s1 & 0xFFFF) | (s2 << 16);
}

void md4_begin(md4_context* ctx) {
    ctx->a = 0x67452301;
    ctx->b = 0xEFCDAB89;
    ctx->c = 0x98BADCFE;
    ctx->d = 0x10325476;
    ctx->count = 0;
}

void md4_update(md4_context* ctx, std::span<const char> data) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    size_t blocks = n / 64;
    md4_blocks(ctx, p, blocks);
    ctx->count += static_cast<uint32_t>(blocks * 64);
    size_t rest = n % 64;
    if (rest == 0) return;

    // The message ends here: pad the 1..63 remaining bytes.
    ctx->count += static_cast<uint32_t>(rest);
    unsigned char pad[128] = {};
    std::memcpy(pad, p + blocks * 64, rest);
    pad[rest] = 0x80;
    uint32_t bits = ctx->count * 8;
    if (rest <= 55) {
        store_le32(pad + 56, bits);
        md4_blocks(ctx, pad, 1);
    } else {
        store_le32(pad + 120, bits);
        md4_blocks(ctx, pad, 2);
    }
}

void md4_result(const md4_context* ctx, char* out) {
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    store_le32(o, ctx->a);
    store_le32(o + 4, ctx->b);
    store_le32(o + 8, ctx->c);
    store_le32(o + 12, ctx->d);
}

void get_checksum2(std::span<const char> block, int32_t seed, char* out) {
    md4_context ctx;
    md4_begin(&ctx);
    size_t whole = block.size() / 64 * 64;
    md4_update(&ctx, block.first(whole));
    // The tail of the block and the seed, at most 63 + 4 bytes.
    char tail[68];
    size_t rest = block.size() - whole;
    std::memcpy(tail, block.data() + whole, rest);
    if (seed != 0) {
        store_le32(reinterpret_cast<unsigned char*>(tail + rest), static_cast<uint32_t>(seed));
        rest += 4;
    }
    md4_update(&ctx, {tail, rest});
    md4_result(&ctx, out);
}

void get_checksum2_many(const char* const* data, const int32_t* len, int32_t count, int32_t seed,
                        char* out) {
#if VECTOR_SUMS
    if (count > 4 && cpu_has("avx2"))
        return checksums_in_lanes<8>(md4_lanes8, data, len, count, seed, out);
    if (count > 1 && cpu_has("sse2"))
        return checksums_in_lanes<4>(md4_lanes4, data, len, count, seed, out);
#endif
    for (int32_t i = 0; i < count; ++i)
        get_checksum2({data[i], static_cast<size_t>(len[i] < 0 ? 0 : len[i])}, seed,
                      out + static_cast<size_t>(i) * SUM_LENGTH);
}

void get_checksum2_run(std::span<const char> bytes, int32_t n, int32_t seed, char* out) {
    const char* const data = bytes.data();
    const auto len = static_cast<int64_t>(bytes.size());
    if (n <= 0 || len <= 0) return;
    constexpr int BATCH = 64;
    const char* ptr[BATCH];
    int32_t lens[BATCH];
    int64_t offset = 0;
    while (offset < len) {
        int32_t k = 0;
        for (; k < BATCH && offset < len; ++k, offset += n) {
            ptr[k] = data + offset;
            lens[k] = static_cast<int32_t>(std::min<int64_t>(n, len - offset));
        }
        get_checksum2_many(ptr, lens, k, seed, out);
        out += static_cast<size_t>(k) * SUM_LENGTH;
    }
}

void file_digest::begin(int32_t seed) {
    md4_begin(&ctx_);
    fill_ = 0;
    unsigned char bytes[4];
    store_le32(bytes, static_cast<uint32_t>(seed));
    add({reinterpret_cast<const char*>(bytes), 4});
}

void file_digest::add(std::span<const char> bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    if (left == 0) return;
    if (fill_ + left < 64) {
        std::memcpy(residue_ + fill_, data, left);
        fill_ += left;
        return;
    }
    if (fill_ > 0) {
        size_t take = 64 - fill_;
        std::memcpy(residue_ + fill_, data, take);
        md4_update(&ctx_, {reinterpret_cast<const char*>(residue_), 64});
        data += take;
        left -= take;
    }
    size_t whole = left / 64 * 64;
    md4_update(&ctx_, {data, whole});
    fill_ = left - whole;
    std::memcpy(residue_, data + whole, fill_);
}

void file_digest::finish(char* out) {
    if (fill_ > 0) {
        md4_update(&ctx_, {reinterpret_cast<const char*>(residue_), fill_});
        fill_ = 0;
    }
    md4_result(&ctx_, out);
}

void whole_file_digest(const char* path, int64_t size, char* out) {
    std::memset(out, 0, SUM_LENGTH);
    const unique_fd fd(open_checked(path, O_RDONLY, 0));
    if (!fd.valid()) return;
    const window_ptr w(map_file(fd.get(), size));
    md4_context ctx;
    md4_begin(&ctx);
    // Pieces that are whole multiples of 64 bytes keep the message intact;
    // only the last piece may be shorter, and it ends the message.
    constexpr int64_t piece = 65536;
    for (int64_t offset = 0; offset < size; offset += piece) {
        int64_t len = size - offset < piece ? size - offset : piece;
        const char* p = map_ptr(w.get(), offset, len);
        if (!p) break;
        md4_update(&ctx, {p, static_cast<size_t>(len)});
    }
    md4_result(&ctx, out);
}
