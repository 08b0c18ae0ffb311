// The token writer.
//
// Plain streams are integers and raw bytes. Compressed streams run one raw
// deflate stream per file: literal data goes through deflate in pieces taken
// straight from the file window and leaves in frames of at most 16383 bytes;
// block references become one-byte relative codes (or five-byte absolute
// ones) with runs of consecutive blocks folded into one code, written when
// the run ends. Every flush is a sync flush whose closing 00 00 FF FF is held
// back: the receiver supplies those four bytes itself when a non-data flag
// follows, so they are never sent. Matched blocks go into the compressor's
// history through the insert-only flush, mirroring the stored blocks the
// receiver feeds its inflate, so later literal data can refer back to them.
//
// Consecutive matched blocks are contiguous in the local file, so their
// insertion waits until literal data follows and then covers only the last
// 32 KiB of them: a back-reference reaches no further, and the receiver's
// window holds the same last 32 KiB. A file that mostly matches thus costs
// no hash insertion for bytes that would slide out of the window unused.
#include "protocol/token.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "base/util.h"
#include "base/wildmatch.h"
#include "protocol/deflate_insert.h"
#include "protocol/fileio.h"
#include "protocol/io.h"

const char* dont_compress = DEFAULT_DONT_COMPRESS;
int compression_level = Z_DEFAULT_COMPRESSION;

namespace {

// Sender state: one file is sent at a time.
int32_t last_token = TOKEN_END;
int32_t run_start = 0;
int32_t last_run_end = 0;
bool flush_pending = false;

z_stream tx_stream;
bool tx_stream_ready = false;
// Two bytes of frame header, then the frame data.
std::unique_ptr<char[]> frame_area;

// Bytes at the end of a sync flush that stay behind.
constexpr int HELD_BACK = 4;
// The deflate window: the most history a back-reference can reach.
constexpr int64_t HISTORY_SIZE = 32768;

// Matched bytes [insert_start, insert_end) of insert_window not yet in the
// compressor's history.
file_window* insert_window = nullptr;
int64_t insert_start = 0;
int64_t insert_end = 0;

// Writes the code of the pending run in one piece: 1 or 3 bytes relative to
// the previous run's end, else 5 or 7 bytes with the absolute index.
void write_run(int fd) {
    int32_t r = run_start - last_run_end;
    int32_t c = last_token - run_start;
    char code[7];
    int len = 0;
    if (r >= 0 && r <= 63) {
        code[len++] = static_cast<char>((c == 0 ? TOKEN_REL : TOKENRUN_REL) + r);
    } else {
        code[len++] = static_cast<char>(c == 0 ? TOKEN_ABS : TOKENRUN_ABS);
        for (int i = 0; i < 4; ++i)
            code[len++] = static_cast<char>((static_cast<uint32_t>(run_start) >> (8 * i)) & 0xFF);
    }
    if (c > 0) {
        code[len++] = static_cast<char>(c & 0xFF);
        code[len++] = static_cast<char>(c >> 8);
    }
    write_bytes(fd, code, len);
}

// Creates the compressor on first use, resets it for every later file, and
// puts the file's level in force either way.
void start_compressed_file() {
    if (!tx_stream_ready) {
        std::memset(&tx_stream, 0, sizeof tx_stream);
        if (deflateInit2_(&tx_stream, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY,
                          "1.1.4", static_cast<int>(sizeof(z_stream))) != Z_OK) {
            msg_printf(MSG_ERROR, "compression init failed\n");
            fatal(EXIT_STREAM_DATA, "token", __LINE__);
        }
        tx_stream_ready = true;
        try {
            frame_area = std::make_unique<char[]>(2 + MAX_FRAME_DATA);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory("send_deflated_token");
        }
    } else if (deflateReset(&tx_stream) != Z_OK ||
               deflateParams(&tx_stream, compression_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        msg_printf(MSG_ERROR, "compression init failed\n");
        fatal(EXIT_STREAM_DATA, "token", __LINE__);
    }
}

// Puts the last 32 KiB of the pending matched bytes into the compressor's
// history; nothing is sent.
void insert_pending_blocks() {
    file_window* w = insert_window;
    int64_t start =
        insert_end - insert_start > HISTORY_SIZE ? insert_end - HISTORY_SIZE : insert_start;
    int64_t len = insert_end - start;
    insert_window = nullptr;
    insert_start = insert_end = 0;
    if (!w || len <= 0) return;
    tx_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(map_ptr(w, start, len)));
    tx_stream.avail_in = static_cast<uInt>(len);
    tx_stream.next_out = reinterpret_cast<Bytef*>(frame_area.get() + 2);
    tx_stream.avail_out = MAX_FRAME_DATA;
    int result = deflate_with_insert(&tx_stream, Z_INSERT_ONLY);
    if (result != Z_OK || tx_stream.avail_in != 0) {
        msg_printf(MSG_ERROR, "deflate on token returned %d (%d bytes left)\n", result,
                   static_cast<int>(tx_stream.avail_in));
        fatal(EXIT_STREAM_DATA, "token", __LINE__);
    }
}

// Notes a matched block for the history. A block that does not continue the
// pending range sends that range into the history first.
void note_block(file_window* w, int64_t offset, int32_t block_length) {
    int64_t len = block_length;
    if (w && len > w->file_size - offset) len = w->file_size - offset;
    if (!w || len <= 0) return;
    if (insert_window && (insert_window != w || insert_end != offset)) insert_pending_blocks();
    if (!insert_window) {
        insert_window = w;
        insert_start = offset;
    }
    insert_end = offset + len;
}

// Compresses the literal range and writes its frames; flushes (sync) unless
// the token is TOKEN_LITERAL.
void send_literal(int fd, int32_t token, file_window* w, int64_t offset, int64_t n) {
    insert_pending_blocks();
    char* const data = frame_area.get() + 2;
    int flush = Z_NO_FLUSH;
    tx_stream.avail_in = 0;
    tx_stream.avail_out = 0;
    do {
        if (tx_stream.avail_in == 0 && n > 0) {
            int64_t piece = n < TOKEN_PIECE ? n : TOKEN_PIECE;
            tx_stream.next_in =
                reinterpret_cast<Bytef*>(const_cast<char*>(map_ptr(w, offset, piece)));
            tx_stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
            n -= piece;
        }
        if (tx_stream.avail_out == 0) {
            if (flush == Z_SYNC_FLUSH) {
                // The previous frame kept its last bytes back; they lead this one.
                std::memmove(data, data + MAX_FRAME_DATA - HELD_BACK, HELD_BACK);
                tx_stream.next_out = reinterpret_cast<Bytef*>(data + HELD_BACK);
                tx_stream.avail_out = MAX_FRAME_DATA - HELD_BACK;
            } else {
                tx_stream.next_out = reinterpret_cast<Bytef*>(data);
                tx_stream.avail_out = MAX_FRAME_DATA;
            }
        }
        if (n == 0 && token != TOKEN_LITERAL) flush = Z_SYNC_FLUSH;
        int result = deflate(&tx_stream, flush);
        if (result != Z_OK) {
            msg_printf(MSG_ERROR, "deflate returned %d\n", result);
            fatal(EXIT_STREAM_DATA, "token", __LINE__);
        }
        if (n == 0 || tx_stream.avail_out == 0) {
            int count = MAX_FRAME_DATA - static_cast<int>(tx_stream.avail_out);
            if (flush == Z_SYNC_FLUSH) count -= HELD_BACK;
            if (count > 0) {
                frame_area[0] = static_cast<char>(DEFLATED_DATA + (count >> 8));
                frame_area[1] = static_cast<char>(count & 0xFF);
                write_bytes(fd, frame_area.get(), count + 2);
            }
        }
    } while (n > 0 || tx_stream.avail_out == 0);
    flush_pending = token == TOKEN_LITERAL;
}

}  // namespace

void choose_compression_level(const char* path) {
    if (!settings.compress) return;
    compression_level = Z_DEFAULT_COMPRESSION;
    if (!dont_compress || !*dont_compress) return;
    if (std::strcmp(dont_compress, "*") == 0) {
        compression_level = 0;
        return;
    }
    std::string list = dont_compress;
    std::string name = path;
    lowercase_ascii(list.data());
    lowercase_ascii(name.data());
    // Words end at blanks; the word is cut in place by a zero.
    for (char* word = list.data(); *word;) {
        word += std::strspn(word, " \t");
        if (!*word) break;
        char* end = word + std::strcspn(word, " \t");
        char saved = *end;
        *end = '\0';
        bool match = wildcard_match(word, name.c_str(), 0);
        *end = saved;
        if (match) {
            compression_level = 0;
            break;
        }
        word = end;
    }
}

void write_plain_token(int fd, int32_t token, file_window* w, int64_t offset, int64_t length,
                       int32_t block_length) {
    while (length > 0) {
        int32_t piece = length < TOKEN_PIECE ? static_cast<int32_t>(length) : TOKEN_PIECE;
        write_int32(fd, piece);
        write_bytes(fd, map_ptr(w, offset, piece), piece);
        offset += piece;
        length -= piece;
    }
    if (token != TOKEN_LITERAL) write_int32(fd, -(token + 1));
}

void send_deflated_token(int fd, int32_t token, file_window* w, int64_t offset, int64_t n,
                         int32_t block_length) {
    if (last_token == TOKEN_END) {
        start_compressed_file();
        insert_window = nullptr;
        last_run_end = 0;
        run_start = token;
        flush_pending = false;
    } else if (last_token == TOKEN_LITERAL) {
        run_start = token;
    } else if (n > 0 || token != last_token + 1 || token >= run_start + MAX_RUN_BLOCKS) {
        write_run(fd);
        last_run_end = last_token;
        run_start = token;
    }
    last_token = token;

    const int64_t block_offset = offset + n;
    // A literal-only call with an empty range has nothing to compress and
    // asks for no flush: deflate would only report that it cannot progress,
    // so the pending flush waits for the next call instead.
    if (n > 0 || (flush_pending && token != TOKEN_LITERAL)) send_literal(fd, token, w, offset, n);

    if (token == TOKEN_END) {
        write_u8(fd, END_FLAG);
        insert_window = nullptr;  // no literal data can follow in this file
    } else if (token >= 0) {
        note_block(w, block_offset, block_length);
    }
}

void write_token(int fd, int32_t token, file_window* w, int64_t offset, int64_t length,
                 int32_t block_length) {
    if (settings.compress)
        send_deflated_token(fd, token, w, offset, length, block_length);
    else
        write_plain_token(fd, token, w, offset, length, block_length);
}
