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

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "driver/util.h"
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

// The one streaming whole-file context of the process.
md4_context digest_ctx;
unsigned char digest_residue[64];
size_t digest_fill = 0;

}  // namespace

uint32_t rolling_checksum(const char* data, int32_t n) {
    const signed char* p = reinterpret_cast<const signed char*>(data);
    uint32_t s1 = 0, s2 = 0;
    int32_t i = 0;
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

void md4_update(md4_context* ctx, const char* data, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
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

void get_checksum2(const char* data, int32_t n, char* out) {
    if (n < 0) n = 0;
    md4_context ctx;
    md4_begin(&ctx);
    size_t whole = static_cast<size_t>(n) / 64 * 64;
    md4_update(&ctx, data, whole);
    // The tail of the block and the seed, at most 63 + 4 bytes.
    char tail[68];
    size_t rest = static_cast<size_t>(n) - whole;
    std::memcpy(tail, data + whole, rest);
    if (sum_seed != 0) {
        store_le32(reinterpret_cast<unsigned char*>(tail + rest), static_cast<uint32_t>(sum_seed));
        rest += 4;
    }
    md4_update(&ctx, tail, rest);
    md4_result(&ctx, out);
}

void digest_begin() {
    md4_begin(&digest_ctx);
    digest_fill = 0;
    unsigned char seed[4];
    store_le32(seed, static_cast<uint32_t>(sum_seed));
    digest_add(reinterpret_cast<const char*>(seed), 4);
}

void digest_add(const char* data, int64_t n) {
    if (n <= 0) return;
    size_t left = static_cast<size_t>(n);
    if (digest_fill + left < 64) {
        std::memcpy(digest_residue + digest_fill, data, left);
        digest_fill += left;
        return;
    }
    if (digest_fill > 0) {
        size_t take = 64 - digest_fill;
        std::memcpy(digest_residue + digest_fill, data, take);
        md4_update(&digest_ctx, reinterpret_cast<const char*>(digest_residue), 64);
        data += take;
        left -= take;
    }
    size_t whole = left / 64 * 64;
    md4_update(&digest_ctx, data, whole);
    digest_fill = left - whole;
    std::memcpy(digest_residue, data + whole, digest_fill);
}

void digest_finish(char* out) {
    if (digest_fill > 0) {
        md4_update(&digest_ctx, reinterpret_cast<const char*>(digest_residue), digest_fill);
        digest_fill = 0;
    }
    md4_result(&digest_ctx, out);
}

void whole_file_digest(const char* path, int64_t size, char* out) {
    std::memset(out, 0, SUM_LENGTH);
    int fd = open_checked(path, O_RDONLY, 0);
    if (fd < 0) return;
    file_window* w = map_file(fd, size);
    md4_context ctx;
    md4_begin(&ctx);
    // Pieces that are whole multiples of 64 bytes keep the message intact;
    // only the last piece may be shorter, and it ends the message.
    constexpr int64_t piece = 65536;
    for (int64_t offset = 0; offset < size; offset += piece) {
        int64_t len = size - offset < piece ? size - offset : piece;
        const char* p = map_ptr(w, offset, len);
        if (!p) break;
        md4_update(&ctx, p, static_cast<size_t>(len));
    }
    md4_result(&ctx, out);
    close(fd);
    unmap_window(w);
}
