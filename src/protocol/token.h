// The token stream of one file: literal ranges and references to the peer's
// blocks, written plain or as raw deflate frames with compact block codes.
//
// Threads: every call of a writer comes from one thread (the sender's), and
// all the writer's state belongs to it. With -z, helper threads compress
// the pieces of long literal runs; they share only the queue of pieces and
// each piece's done mark, under the queue's lock, and see a piece's bytes
// and level fixed from the moment it is queued until it is marked done. The
// thread count is read when a long run starts. The helpers are loops on a
// thread pool the writer makes on its first long run and owns: the writer's
// destructor stops and joins them before it frees their pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

struct file_window;
struct stream;

// Token values besides block indexes (0 and up).
constexpr int32_t TOKEN_END = -1;      // end of the file
constexpr int32_t TOKEN_LITERAL = -2;  // only the literal range, no token

// Largest literal piece handed to the wire or to the compressor.
constexpr int32_t TOKEN_PIECE = 32768;
// Largest payload of one compressed data frame.
constexpr int32_t MAX_FRAME_DATA = 16383;
// Longest run of consecutive blocks one code covers.
constexpr int32_t MAX_RUN_BLOCKS = 65536;
// Literal runs longer than this are compressed in pieces of this many bytes
// (counted from the start of the run) on helper threads; shorter runs go
// through the single compressor alone.
constexpr int32_t COMPRESS_PIECE = 256 * 1024;
// Most threads that compress pieces at once by default.
constexpr int MAX_COMPRESS_THREADS = 8;

// Flag bytes of the compressed stream.
constexpr uint8_t END_FLAG = 0x00;
constexpr uint8_t TOKEN_ABS = 0x20;
constexpr uint8_t TOKENRUN_ABS = 0x21;
constexpr uint8_t DEFLATED_DATA = 0x40;
constexpr uint8_t TOKEN_REL = 0x80;
constexpr uint8_t TOKENRUN_REL = 0xC0;

// Built-in list of names that do not compress well (blank separated).
constexpr const char* DEFAULT_DONT_COMPRESS = "*.gz *.tgz *.zip *.z *.rpm *.deb *.iso *.bz2 *.tbz";

// Writes the token streams of one connection's files, plain or as raw
// deflate frames (-z), one file after another.
class token_writer {
  public:
    // compress: the -z form. dont_compress: blank-separated name patterns
    // whose files are stored, not compressed ("*": all; empty: none).
    // threads: how many threads compress the pieces of long literal runs; 1
    // compresses them in the caller's thread, 0 is the default, which is
    // DORVA_COMPRESS_THREADS from the environment when set (1..64), else
    // min(MAX_COMPRESS_THREADS, cores). The bytes sent do not depend on it.
    explicit token_writer(bool compress, std::string_view dont_compress = DEFAULT_DONT_COMPRESS,
                          int threads = 0);
    ~token_writer();
    token_writer(const token_writer&) = delete;
    token_writer& operator=(const token_writer&) = delete;

    // Read when the next long run starts.
    void set_compress_threads(int threads);
    bool compressed() const;
    // Deflate level of the next file: -1 (library default) or 0 (stored).
    int compression_level() const;
    void set_compression_level(int level);
    // Sets the level for the file opened under path (when -z is on).
    void choose_compression_level(const char* path);

    // Writes the literal range [offset, offset + length) and then the token,
    // plain or compressed.
    void write_token(stream& out, int32_t token, file_window* w, int64_t offset, int64_t length,
                     int32_t block_length);
    // The plain form: pieces of at most 32768 bytes, then -(token + 1).
    static void write_plain_token(stream& out, int32_t token, file_window* w, int64_t offset,
                                  int64_t length, int32_t block_length);
    // The compressed form: data frames, run codes, matched blocks fed to the
    // history.
    void send_deflated_token(stream& out, int32_t token, file_window* w, int64_t offset,
                             int64_t length, int32_t block_length);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
