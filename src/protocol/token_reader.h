// The receiving side of the token stream: rebuilds one file from the blocks
// of a basis file and the literal data, plain or compressed, that the sender
// wrote. Every malformed stream ends the session with a clear message
// (code EXIT_STREAM_DATA); nothing is read or written out of bounds.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct file_window;
struct stream;

// The basis blocks a token may reference: block i starts at i * block_length
// and is block_length long, except that the last one is remainder long when
// remainder is not 0.
struct token_basis {
    file_window* window = nullptr;  // the basis file; may be null when count is 0
    int32_t count = 0;              // number of blocks
    int32_t block_length = 0;       // length of every block but possibly the last
    int32_t remainder = 0;          // length of the last block if shorter, else 0
};

// What one file's stream held.
struct token_totals {
    int64_t literal_bytes = 0;  // bytes that came as literal data
    int64_t matched_bytes = 0;  // bytes copied from basis blocks
};

class token_reader {
  public:
    // Fills the whole buffer from the sender or ends the session (read_bytes does).
    using read_fn = std::function<void(std::span<char> buffer)>;
    // Takes rebuilt bytes of the file, in file order.
    using write_fn = std::function<void(std::span<const char> data)>;

    explicit token_reader(read_fn read);
    // Reads through the stream layer (read_bytes) from in.
    explicit token_reader(stream& in);
    ~token_reader();
    token_reader(const token_reader&) = delete;
    token_reader& operator=(const token_reader&) = delete;

    // Reads one file's token stream up to its end token and hands the
    // rebuilt bytes to out. compressed selects the -z form.
    token_totals receive_file(bool compressed, const token_basis& basis, const write_fn& out);

  private:
    token_totals receive_plain(const token_basis& basis, const write_fn& out);
    token_totals receive_deflated(const token_basis& basis, const write_fn& out);
    int32_t read_le32();
    // Copies block index from the basis to out; with history, also feeds the
    // bytes to the inflate history.
    int64_t copy_block(const token_basis& basis, int64_t index, const write_fn& out, bool history);
    // Inflates all pending input, passing the output to out (null: dropped).
    void inflate_input(const write_fn* out);

    read_fn read_;
    z_stream zs_{};
    bool inflate_ready_ = false;
    std::unique_ptr<char[]> in_buf_;   // one literal piece or data frame
    std::unique_ptr<char[]> out_buf_;  // inflate output
};
