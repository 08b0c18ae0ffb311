// The token reader: the receiving half of the token stream.
//
// Plain streams are read integer by integer. Compressed streams are inflated
// with a raw inflate that is told exactly what the sender's contract gives:
// the data frames; the four bytes 00 00 FF FF that end every sync flush and
// that the sender never transmits, supplied when a non-data flag follows data
// frames; and every copied block as a stored block, so the inflate window
// holds what the sender's deflate history holds. Only the last 32 KiB of a
// block can ever be referred to, so only that tail is fed: the window ends up
// the same and long blocks cost no extra copying.
//
// Everything from the sender is checked before use: literal lengths, flags,
// block indexes and run lengths against the checksum set, and every inflate
// result. Any violation ends the session with a message naming it.
#include "protocol/token_reader.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/util.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"

namespace {

constexpr int INFLATE_OUT_SIZE = 32768;
// The deflate window: the most history a back-reference can reach, and
// less than the 65535 bytes one stored block can hold.
constexpr int64_t HISTORY_SIZE = 32768;

[[noreturn]] void stream_error(int line) {
    fatal(EXIT_STREAM_DATA, "token_reader", line);
}

}  // namespace

token_reader::token_reader(read_fn read) : read_(std::move(read)) {
    try {
        // Not cleared: every byte is written before it is read.
        in_buf_.reset(new char[TOKEN_PIECE]);
        out_buf_.reset(new char[INFLATE_OUT_SIZE]);
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("token_reader");
    }
}

token_reader::token_reader(stream& in)
    : token_reader([&in](std::span<char> buffer) { in.read_bytes(buffer); }) {}

token_reader::~token_reader() {
    if (inflate_ready_) inflateEnd(&zs_);
}

int32_t token_reader::read_le32() {
    unsigned char b[4];
    read_({reinterpret_cast<char*>(b), 4});
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
}

token_totals token_reader::receive_file(bool compressed, const token_basis& basis,
                                        const write_fn& out) {
    if (basis.count < 0 || (basis.count > 0 && (basis.block_length <= 0 || !basis.window)) ||
        basis.remainder < 0 || basis.remainder > basis.block_length) {
        msg_printf(MSG_ERROR, "invalid checksum set layout (count=%d n=%d rem=%d)\n", basis.count,
                   basis.block_length, basis.remainder);
        stream_error(__LINE__);
    }
    return compressed ? receive_deflated(basis, out) : receive_plain(basis, out);
}

int64_t token_reader::copy_block(const token_basis& basis, int64_t index, const write_fn& out,
                                 bool history) {
    if (index < 0 || index >= basis.count) {
        msg_printf(MSG_ERROR, "block index %" PRId64 " outside the checksum set (%d blocks)\n",
                   index, basis.count);
        stream_error(__LINE__);
    }
    int64_t offset = index * basis.block_length;
    int64_t len =
        (index == basis.count - 1 && basis.remainder) ? basis.remainder : basis.block_length;
    if (offset + len > basis.window->file_size) {
        msg_printf(MSG_ERROR, "block %" PRId64 " lies past the end of the basis file\n", index);
        stream_error(__LINE__);
    }
    const char* p = map_ptr(basis.window, offset, len);
    if (history) {
        // One stored block: header byte 0, the length, its one's complement.
        int64_t tail = len < HISTORY_SIZE ? len : HISTORY_SIZE;
        unsigned char header[5] = {0, static_cast<unsigned char>(tail & 0xFF),
                                   static_cast<unsigned char>(tail >> 8),
                                   static_cast<unsigned char>(~tail & 0xFF),
                                   static_cast<unsigned char>((~tail >> 8) & 0xFF)};
        zs_.next_in = header;
        zs_.avail_in = sizeof header;
        inflate_input(nullptr);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p + (len - tail)));
        zs_.avail_in = static_cast<uInt>(tail);
        inflate_input(nullptr);
    }
    // Last: whatever out does, p has served its purpose.
    out({p, static_cast<size_t>(len)});
    return len;
}

void token_reader::inflate_input(const write_fn* out) {
    for (;;) {
        zs_.next_out = reinterpret_cast<Bytef*>(out_buf_.get());
        zs_.avail_out = INFLATE_OUT_SIZE;
        int result = inflate(&zs_, Z_SYNC_FLUSH);
        int64_t produced = INFLATE_OUT_SIZE - zs_.avail_out;
        if (produced > 0 && out) (*out)({out_buf_.get(), static_cast<size_t>(produced)});
        if (result == Z_STREAM_END) {
            msg_printf(MSG_ERROR, "compressed token stream ended its deflate stream early\n");
            stream_error(__LINE__);
        }
        if (result == Z_BUF_ERROR && zs_.avail_in == 0) return;  // needs more input
        if (result != Z_OK) {
            msg_printf(MSG_ERROR, "inflate returned %d\n", result);
            stream_error(__LINE__);
        }
        if (zs_.avail_in == 0 && zs_.avail_out != 0) return;
    }
}

token_totals token_reader::receive_plain(const token_basis& basis, const write_fn& out) {
    token_totals totals;
    for (;;) {
        int32_t value = read_le32();
        if (value == 0) return totals;
        if (value > 0) {
            if (value > TOKEN_PIECE) {
                msg_printf(MSG_ERROR, "invalid literal length %d in token stream\n", value);
                stream_error(__LINE__);
            }
            const std::span<char> piece(in_buf_.get(), static_cast<size_t>(value));
            read_(piece);
            out(piece);
            totals.literal_bytes += value;
        } else {
            int64_t index = -static_cast<int64_t>(value) - 1;
            totals.matched_bytes += copy_block(basis, index, out, false);
        }
    }
}

token_totals token_reader::receive_deflated(const token_basis& basis, const write_fn& out) {
    if (!inflate_ready_) {
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, -15) != Z_OK) {
            msg_printf(MSG_ERROR, "inflate init failed\n");
            stream_error(__LINE__);
        }
        inflate_ready_ = true;
    } else if (inflateReset(&zs_) != Z_OK) {
        msg_printf(MSG_ERROR, "inflate init failed\n");
        stream_error(__LINE__);
    }

    token_totals totals;
    const write_fn counted = [&](std::span<const char> data) {
        totals.literal_bytes += static_cast<int64_t>(data.size());
        out(data);
    };
    int64_t base = 0;         // last block of the previous token or run
    bool after_data = false;  // data frames since the last non-data flag
    for (;;) {
        unsigned char flag;
        read_({reinterpret_cast<char*>(&flag), 1});
        if ((flag & 0xC0) == DEFLATED_DATA) {
            unsigned char low;
            read_({reinterpret_cast<char*>(&low), 1});
            int len = ((flag & 0x3F) << 8) | low;
            // Six bits and a byte cannot exceed MAX_FRAME_DATA; the check
            // keeps the frame buffer's bound visible here.
            if (len > MAX_FRAME_DATA) stream_error(__LINE__);
            read_({in_buf_.get(), static_cast<size_t>(len)});
            zs_.next_in = reinterpret_cast<Bytef*>(in_buf_.get());
            zs_.avail_in = static_cast<uInt>(len);
            inflate_input(&counted);
            after_data = true;
            continue;
        }
        if (after_data) {
            static const unsigned char sync_tail[4] = {0, 0, 0xFF, 0xFF};
            zs_.next_in = const_cast<Bytef*>(sync_tail);
            zs_.avail_in = sizeof sync_tail;
            inflate_input(&counted);
            after_data = false;
        }
        if (flag == END_FLAG) return totals;

        int64_t first;
        int64_t extra = 0;
        if (flag == TOKEN_ABS || flag == TOKENRUN_ABS) {
            first = read_le32();
        } else if (flag & 0x80) {
            first = base + (flag & 0x3F);
        } else {
            msg_printf(MSG_ERROR, "unknown token flag 0x%02x\n", flag);
            stream_error(__LINE__);
        }
        if (flag == TOKENRUN_ABS || (flag & 0xC0) == TOKENRUN_REL) {
            unsigned char c[2];
            read_({reinterpret_cast<char*>(c), 2});
            extra = c[0] | (c[1] << 8);
        }
        if (first < 0 || first >= basis.count) {
            msg_printf(MSG_ERROR, "block index %" PRId64 " outside the checksum set (%d blocks)\n",
                       first, basis.count);
            stream_error(__LINE__);
        }
        if (first + extra >= basis.count) {
            msg_printf(MSG_ERROR,
                       "block run %" PRId64 "..%" PRId64
                       " runs past the checksum set (%d blocks)\n",
                       first, first + extra, basis.count);
            stream_error(__LINE__);
        }
        for (int64_t i = first; i <= first + extra; ++i)
            totals.matched_bytes += copy_block(basis, i, out, true);
        base = first + extra;
    }
}
