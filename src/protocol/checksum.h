// Rolling and strong checksums: the weak rolling sum the block matcher
// slides over a file, the MD4 variant both ends of the protocol compute,
// the seeded block checksum, the streaming whole-file checksum and the
// unseeded digest of a local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Bytes in a strong checksum or digest.
constexpr int SUM_LENGTH = 16;

// Weak checksum of the bytes taken as signed 8-bit values; 0 for none.
uint32_t rolling_checksum(std::span<const char> data);

// The two halves of the rolling checksum, kept unreduced between steps, so a
// window of k bytes can move one byte forward in constant time.
struct rolling_sum {
    uint32_t s1 = 0;  // sum of the bytes (low half of the checksum)
    uint32_t s2 = 0;  // weighted sum (high half of the checksum)

    // Starts over the bytes of data (same value as rolling_checksum).
    void start(std::span<const char> data) {
        uint32_t sum = rolling_checksum(data);
        s1 = sum & 0xFFFF;
        s2 = sum >> 16;
    }
    // Moves a window of k bytes forward: byte out leaves it, byte in enters.
    void roll(char out, char in, int32_t k) {
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(in)) -
                                    static_cast<int32_t>(static_cast<signed char>(out)));
        s2 += s1 - static_cast<uint32_t>(k) *
                       static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(out)));
    }
    // Shrinks a window of k bytes at the end of the file: byte out leaves it
    // and nothing enters (the window is k - 1 bytes long afterwards).
    void shrink(char out, int32_t k) {
        int32_t b = static_cast<signed char>(out);
        s1 -= static_cast<uint32_t>(b);
        s2 -= static_cast<uint32_t>(k) * static_cast<uint32_t>(b);
    }
    // The combined weak checksum of the current window.
    uint32_t value() const { return (s1 & 0xFFFF) | (s2 << 16); }
    // The 16-bit tag the block matcher looks up: (s1 + s2) mod 65536.
    uint16_t tag() const { return static_cast<uint16_t>(s1 + s2); }
};

// The tag of a weak checksum: (low half + high half) mod 65536.
inline uint16_t checksum_tag(uint32_t sum) {
    return static_cast<uint16_t>((sum & 0xFFFF) + (sum >> 16));
}

// MD4 state: four words and a 32-bit count of bytes processed.
struct md4_context {
    uint32_t a, b, c, d;
    uint32_t count;
};

// Sets the initial state and a zero count.
void md4_begin(md4_context* ctx);
// Compresses whole 64-byte blocks; a shorter remainder ends the message and
// is padded (only the last call of a message may pass such a length).
void md4_update(md4_context* ctx, std::span<const char> data);
// The four state words, each as 4 little-endian bytes.
void md4_result(const md4_context* ctx, char* out);

// Strong checksum of one block, the session's checksum seed appended when it
// is non-zero; SUM_LENGTH bytes to out.
void get_checksum2(std::span<const char> block, int32_t seed, char* out);

// Strong checksums of count blocks, each exactly as get_checksum2 gives it:
// block i is the len[i] bytes at data[i], its sum goes to out + i * SUM_LENGTH.
// Several blocks are hashed at once where the processor has vector units.
void get_checksum2_many(const char* const* data, const int32_t* len, int32_t count, int32_t seed,
                        char* out);
// get_checksum2 of each block of n bytes of data (the last one shorter when
// n does not divide its length), in order, SUM_LENGTH bytes each.
void get_checksum2_run(std::span<const char> data, int32_t n, int32_t seed, char* out);

// Streaming whole-file checksum of a seed followed by the data added. One
// per file being checksummed; its owner's thread alone uses it.
class file_digest {
  public:
    // Starts over with the 4 bytes of seed.
    void begin(int32_t seed);
    void add(std::span<const char> data);
    void finish(char* out);

  private:
    md4_context ctx_{};
    unsigned char residue_[64] = {};
    size_t fill_ = 0;
};

// Unseeded digest of size bytes of a local file; all zero if it cannot be opened.
void whole_file_digest(const char* path, int64_t size, char* out);
