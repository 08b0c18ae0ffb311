// The stream layer. Reads go through three levels: read_fully (counts the
// bytes and flushes our output first, so a request never waits behind its
// own unsent bytes), read_demuxed (strips the peer's message frames and
// prints their text) and read_available (one wait and one low-level read).
// Writes go through write (counts, buffers while the file list is sent)
// and write_unbuffered (waits, writes, throttles). The same code serves
// sockets and pump-layer pipes; only the wait and the low-level call differ.
//
// The output buffer's size is internal (the client never frames its output,
// so the peer sees the same bytes in the same order whatever it is): 256 KiB,
// so that literal data and long runs of block references leave in large
// writes, and a write at least that large skips the copy. The test-only
// switch DORVA_SMALL_BUFFERS=1 selects 4092 bytes (and, in the remote-shell
// transport, 256-byte rings with one-byte reads).
//
// A socket named by set_read_ahead is read ahead: one recv takes whatever
// the socket holds (up to READ_AHEAD_SIZE) and later reads are served from
// it, instead of a wait and a system call for every four-byte value. Only a
// session whose every read of that socket goes through here may ask for it
// (bytes held here are invisible to a direct recv). Reads of
// READ_AHEAD_DIRECT bytes or more (literal data) go straight into the
// caller's memory once the held bytes are used up, sparing them a copy.
//
// All of a connection's state lives in its stream (io.h), whose header says
// which thread may touch which of its fields.
//
// Every transport failure ends the session here with its message and code.
// A wait that reports a dead pump thread ends the session too, so nothing
// here can wait forever for a remote shell that has gone; only a silent peer
// without --timeout keeps the session waiting, as a silent network would.
#include "protocol/io.h"

#include <assert.h>
#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/stats.h"
#include "base/util.h"
#include "protocol/token.h"
#include "protocol/transfer.h"
#include "transport/nbio.h"
#include "transport/platform.h"

namespace {

constexpr int DATA_TAG = 7;

// The stream the exit routine flushes; see flush_live_stream.
std::atomic<stream*> live_stream{nullptr};

void store_le32(char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t load_le32(const char* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

// A socket wait that failed: not a socket (or no descriptor at all, which
// would otherwise be retried without end) ends the session; anything else
// is retried.
void socket_wait_failed() {
    int err = socket_last_error();
    if (socket_error_not_socket(err) || err == EBADF) fatal(EXIT_SOCKET_IO, "io", __LINE__);
}

}  // namespace

void flush_live_stream() {
    if (stream* s = live_stream.load()) s->flush_output();
}

stream::stream() {
    make_live();
}

stream::stream(int in, int out) : in_fd(in), out_fd(out) {
    make_live();
}

stream::stream(int in, int out, const transfer& t) : in_fd(in), out_fd(out) {
    make_live();
    configure(t);
}

void stream::configure(const transfer& t) {
    timeout = t.timeout;
    bwlimit = t.bwlimit;
    ids.mapping = t.ids;
    tokens = std::make_unique<token_writer>(t.compress, t.dont_compress, t.compress_threads);
}

void stream::make_live() {
    live_stream = this;
    set_exit_flush_hook(flush_live_stream);
}

stream::~stream() {
    stream* self = this;
    live_stream.compare_exchange_strong(self, nullptr);
}

// Milliseconds for one wait: the --timeout interval, or 60 seconds.
int stream::wait_interval_ms() const {
    int64_t seconds = timeout > 0 ? timeout : 60;
    return static_cast<int>(std::min<int64_t>(seconds * 1000, INT_MAX));
}

// A read wait: no longer than what is left of the first read's time.
int stream::read_wait_ms() const {
    int ms = wait_interval_ms();
    int64_t deadline = first_read_deadline_ms.load();
    if (deadline == 0) return ms;
    int64_t left = deadline - platform_monotonic_ms();
    return static_cast<int>(std::clamp<int64_t>(left, 1, ms));
}

// After a read wait that brought nothing.
void stream::check_read_timeout() {
    int64_t deadline = first_read_deadline_ms.load();
    if (deadline != 0 && platform_monotonic_ms() >= deadline) {
        msg_printf(MSG_ERROR, "io timeout after %d seconds - exiting\n", first_read_seconds);
        fatal(EXIT_IO_TIMEOUT, "io", __LINE__);
    }
    check_io_timeout();
}

void stream::note_first_read() {
    if (first_read_deadline_ms.load() != 0) first_read_deadline_ms = 0;
}

void stream::note_transfer() {
    if (timeout) last_io_time = platform_time_seconds();
}

// The peer said why it ends the session (an error message, and no stream
// data yet) and then closed: its message is the last word. The code is the
// peer's own when a remote-shell child brings it back, else that of a
// session that did not start.
void stream::end_after_refusal() const {
    const stream& c = *this;
    int code = EXIT_PROTOCOL_START;
    int status = 0;
    if (c.child != -1 && platform_wait_child(c.child, &status) == c.child &&
        ((status >> 8) & 0xFF) != 0)
        code = (status >> 8) & 0xFF;
    fatal(code, "io", __LINE__);
}

bool stream::ended_after_refusal() const {
    return peer_error_seen && !peer_data_seen;
}

void stream::report_connection_closed() const {
    if (ended_after_refusal()) end_after_refusal();
    msg_printf(MSG_ERROR, "%s: connection unexpectedly closed (%.0f bytes read so far)\n",
               program_name, static_cast<double>(transfer_stats.bytes_read));
    fatal(EXIT_STREAM_DATA, "io", __LINE__);
}

void stream::report_read_error(int err) const {
    // A reset right after a refusal is the same end as a close.
    if (ended_after_refusal()) end_after_refusal();
    msg_printf(MSG_ERROR, "%s: read error: %s\n", program_name, platform_error_text(err));
    fatal(EXIT_STREAM_DATA, "io", __LINE__);
}

// Whether a read is served without waiting: bytes read ahead from the
// socket, or bytes in the pump layer's ring.
bool stream::input_waiting() const {
    if (pump) return nbio_wait_readable(in_fd, 0) > 0;
    return read_ahead && ahead_start < ahead_end;
}

// Pending output goes out before a read that would wait, since the answer
// read may depend on it; a read of what has arrived already leaves it to
// gather (many small files' data then goes in one write, not one each).
void stream::flush_before_waiting() {
    if (flush_before_read && !input_waiting()) flush_output();
}

// One wait and one low-level read: 1..n bytes.
int stream::read_available(std::span<char> into) {
    stream& c = *this;
    char* const buffer = into.data();
    const int n = static_cast<int>(into.size());
    const int fd = in_fd;
    flush_before_waiting();
    for (;;) {
        int ms = read_wait_ms();
        int got;
        if (c.pump) {
            int ready = nbio_wait_readable(fd, ms);
            if (ready == -2) {
                check_read_timeout();
                continue;
            }
            if (ready == 0) report_connection_closed();
            if (ready < 0) report_read_error(errno);
            got = nbio_read(fd, into);
            if (got < 0) report_read_error(errno);
            if (got == 0) continue;
        } else {
            if (c.read_ahead && c.ahead_start < c.ahead_end) {
                got = std::min(n, c.ahead_end - c.ahead_start);
                memcpy(buffer, c.ahead_buffer.get() + c.ahead_start, static_cast<size_t>(got));
                c.ahead_start += got;
                note_transfer();
                return got;
            }
            // Small reads of the read-ahead socket fill the buffer.
            bool ahead = c.read_ahead && n < READ_AHEAD_DIRECT;
            int ready = socket_wait(fd, false, ms);
            if (ready == 0) check_read_timeout();
            if (ready < 0) socket_wait_failed();
            if (ready <= 0) continue;
            ssize_t r =
                ahead
                    ? socket_recv(fd, {c.ahead_buffer.get(), static_cast<size_t>(READ_AHEAD_SIZE)})
                    : socket_recv(fd, into);
            if (r == 0) report_connection_closed();
            if (r < 0) {
                int err = socket_last_error();
                if (socket_error_interrupted(err) || socket_error_would_block(err)) continue;
                report_read_error(err);
            }
            got = static_cast<int>(r);
            if (ahead) {
                c.ahead_start = std::min(n, got);
                c.ahead_end = got;
                memcpy(buffer, c.ahead_buffer.get(), static_cast<size_t>(c.ahead_start));
                got = c.ahead_start;
            }
        }
        note_first_read();
        note_transfer();
        return got;
    }
}

void stream::read_exact_raw(std::span<char> buffer) {
    while (!buffer.empty()) {
        int got = read_available(buffer);
        buffer = buffer.subspan(static_cast<size_t>(got));
    }
}

// 1..n bytes of stream data, with message frames taken out on the way.
int stream::read_demuxed(std::span<char> buffer) {
    stream& c = *this;
    if (!c.input_demux) return read_available(buffer);
    for (;;) {
        if (c.frame_remaining) {
            int k = static_cast<int>(
                std::min<uint32_t>(c.frame_remaining, static_cast<uint32_t>(buffer.size())));
            read_exact_raw(buffer.first(static_cast<size_t>(k)));
            c.frame_remaining -= static_cast<uint32_t>(k);
            return k;
        }
        char header[4];
        read_exact_raw(header);
        uint32_t word = load_le32(header);
        c.frame_remaining = word & 0xFFFFFF;
        int tag = static_cast<int8_t>(static_cast<uint8_t>(word >> 24));
        if (tag == DATA_TAG) {
            if (c.frame_remaining) c.peer_data_seen = true;
            continue;
        }
        int code = tag - DATA_TAG;
        int len = static_cast<int>(c.frame_remaining);
        if (code != MSG_ERROR && code != MSG_INFO) {
            msg_printf(MSG_ERROR, "unexpected tag %d\n", code);
            fatal(EXIT_STREAM_DATA, "io", __LINE__);
        }
        if (len > MAX_MESSAGE_PAYLOAD) {
            msg_printf(MSG_ERROR, "multiplexing overflow %d\n\n", len);
            fatal(EXIT_STREAM_DATA, "io", __LINE__);
        }
        char text[MAX_MESSAGE_PAYLOAD + 1];
        read_exact_raw({text, static_cast<size_t>(len)});
        text[len] = '\0';
        c.frame_remaining = 0;
        if (code == MSG_ERROR) c.peer_error_seen = true;
        msg_printf(code, "%s", escape_peer_text(text).c_str());
    }
}

void stream::throttle_write(int k) const {
    if (bwlimit == 0) return;
    [[maybe_unused]] int bytes_written = k;
    assert(bytes_written > 0);
    assert(bwlimit > 0);
    int64_t pause = throttle_pause_us(k, bwlimit);
    platform_sleep(pause / 1000000, pause % 1000000);
}

// Sends the collected data as one frame (framed output only).
void stream::flush_frame_buffer() {
    stream& c = *this;
    if (c.frame_fill == 0) return;
    int len = c.frame_fill;
    c.frame_fill = 0;
    char* frame = c.frame_buffer.data();
    store_le32(frame, (static_cast<uint32_t>(DATA_TAG) << 24) | static_cast<uint32_t>(len));
    write_unbuffered({frame, static_cast<size_t>(4 + len)});
}

// Framed output: collects small writes, sends large ones as their own frames.
void stream::write_framed(std::span<const char> bytes) {
    stream& c = *this;
    const char* buffer = bytes.data();
    int n = static_cast<int>(bytes.size());
    if (n <= FRAME_BUFFER_SIZE - c.frame_fill) {
        memcpy(c.frame_buffer.data() + 4 + c.frame_fill, buffer, static_cast<size_t>(n));
        c.frame_fill += n;
        if (c.frame_fill == FRAME_BUFFER_SIZE) flush_frame_buffer();
        return;
    }
    flush_frame_buffer();
    while (n > 0) {
        int k = std::min(n, MAX_FRAME_PAYLOAD);
        char header[4];
        store_le32(header, (static_cast<uint32_t>(DATA_TAG) << 24) | static_cast<uint32_t>(k));
        write_unbuffered(header);
        write_unbuffered({buffer, static_cast<size_t>(k)});
        buffer += k;
        n -= k;
    }
}

// Output leaves the buffers here: framed once framing is on, else plain.
void stream::deliver(std::span<const char> bytes) {
    if (output_mux)
        write_framed(bytes);
    else
        write_unbuffered(bytes);
}

// ---- Reading ---------------------------------------------------------------

void stream::read_fully(std::span<char> buffer) {
    const auto total = static_cast<int64_t>(buffer.size());
    while (!buffer.empty()) {
        flush_before_waiting();
        int got = read_demuxed(buffer);
        buffer = buffer.subspan(static_cast<size_t>(got));
    }
    transfer_stats.bytes_read += total;
}

void stream::read_bytes(std::span<char> buffer) {
    read_fully(buffer);
}

int32_t stream::read_int32() {
    char b[4];
    read_fully(b);
    return static_cast<int32_t>(load_le32(b));
}

int64_t stream::read_int64() {
    int32_t first = read_int32();
    if (first != -1 || peer_protocol < 16) return first;
    char b[8];
    read_fully(b);
    uint64_t low = load_le32(b);
    uint64_t high = load_le32(b + 4);
    return static_cast<int64_t>(low | (high << 32));
}

uint8_t stream::read_u8() {
    char b;
    read_fully({&b, 1});
    return static_cast<uint8_t>(b);
}

int stream::read_text_line(char* buffer, int max) {
    while (max > 0) {
        char c;
        read_bytes({&c, 1});
        if (c == '\0') {
            *buffer = '\0';
            return 0;
        }
        if (c == '\n') {
            *buffer = '\0';
            return 1;
        }
        if (c == '\r') continue;
        *buffer++ = c;
        --max;
    }
    *buffer = '\0';
    return 0;
}

// ---- Writing ---------------------------------------------------------------

void stream::write(std::span<const char> bytes) {
    const char* buffer = bytes.data();
    int n = static_cast<int>(bytes.size());
    if (n <= 0) return;
    transfer_stats.bytes_written += n;
    stream& c = *this;
    if (!c.output_buffer.empty()) {
        const int output_size = static_cast<int>(c.output_buffer.size());
        if (c.pump && !c.output_mux && output_size > DIRECT_WRITE_MIN && n >= DIRECT_WRITE_MIN) {
            // A large piece (literal data) is not copied into the buffer:
            // what was collected goes first, then the piece straight from
            // the caller's memory. Same bytes, one copy less. Only into the
            // pump's rings, which join the pieces again: on a socket the
            // small write in front would go out as a segment of its own.
            if (c.output_fill) {
                const int k = c.output_fill;
                c.output_fill = 0;
                deliver({c.output_buffer.data(), static_cast<size_t>(k)});
            }
            deliver(bytes);
            return;
        }
        while (n > 0) {
            if (c.output_fill == 0 && n >= output_size) {
                // Nothing to keep in order with and a whole buffer's worth:
                // write it straight from the caller's memory.
                deliver({buffer, static_cast<size_t>(n)});
                return;
            }
            int k = std::min(n, output_size - c.output_fill);
            memcpy(c.output_buffer.data() + c.output_fill, buffer, static_cast<size_t>(k));
            c.output_fill += k;
            buffer += k;
            n -= k;
            if (c.output_fill == output_size) flush_output();
        }
        return;
    }
    if (c.output_mux) {
        write_framed(bytes);
        return;
    }
    write_unbuffered(bytes);
}

void stream::write_unbuffered(std::span<const char> bytes) {
    stream& c = *this;
    const int n = static_cast<int>(bytes.size());
    const int fd = out_fd;
    ++c.flush_suppressed;
    int ms = wait_interval_ms();
    int done = 0;
    bool must_wait = !c.nonblocking;  // a blocking socket, or the last send found it full
    while (done < n) {
        ssize_t k;
        int err = 0;
        if (c.pump) {
            int ready = nbio_wait_writable(fd, ms);
            if (ready == -2) {
                check_io_timeout();
                continue;
            }
            if (ready == 0) continue;
            // Positive: room for at least one byte. -1: the writer has ended
            // or fd is not ours; the write below reports which.
            k = nbio_write(fd, bytes.subspan(static_cast<size_t>(done)));
            if (k < 0) err = errno;
        } else {
            // On a non-blocking socket the send comes first and the wait
            // only when the socket is full: a busy transfer nearly always
            // finds room, and the wait costs a system call of its own
            // (under Wine several calls to its server).
            if (must_wait) {
                int ready = socket_wait(fd, true, ms);
                if (ready == 0) check_io_timeout();
                if (ready < 0) socket_wait_failed();
                if (ready <= 0) continue;
            }
            k = socket_send(fd, bytes.subspan(static_cast<size_t>(done)));
            if (k < 0) {
                err = socket_last_error();
                if (socket_error_interrupted(err)) continue;
                if (socket_error_would_block(err)) {
                    // Ready by the wait yet still full: a pause, so that
                    // this cannot turn into a loop that only spins.
                    if (must_wait) sleep_ms(1);
                    must_wait = true;
                    continue;
                }
            }
            must_wait = false;
        }
        if (k <= 0) {
            msg_printf(MSG_ERROR,
                       "%s: writefd_unbuffered failed to write %ld bytes: phase \"%s\": %s\n",
                       program_name, static_cast<long>(n), write_phase,
                       platform_error_text(k < 0 ? err : EPIPE));
            fatal(EXIT_STREAM_DATA, "io", __LINE__);
        }
        throttle_write(static_cast<int>(k));
        done += static_cast<int>(k);
        note_transfer();
    }
    --c.flush_suppressed;
}

void stream::write_int32(int32_t value) {
    char b[4];
    store_le32(b, static_cast<uint32_t>(value));
    write(b);
}

void stream::write_int64(int64_t value) {
    if (peer_protocol < 16 || value <= 0x7FFFFFFF) {
        write_int32(static_cast<int32_t>(value));
        return;
    }
    write_int32(-1);
    char b[8];
    auto u = static_cast<uint64_t>(value);
    store_le32(b, static_cast<uint32_t>(u & 0xFFFFFFFFu));
    store_le32(b + 4, static_cast<uint32_t>(u >> 32));
    write(b);
}

void stream::write_u8(uint8_t value) {
    char c = static_cast<char>(value);
    write({&c, 1});
}

void stream::write_bytes(std::span<const char> bytes) {
    write(bytes);
}

void stream::write_string(const char* text) {
    write({text, strlen(text)});
}

void stream::write_formatted(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (len < 0 || len > 1023) fatal(EXIT_STREAM_DATA, "io", __LINE__);
    write_string(buf);
}

void stream::start_output_buffer() {
    stream& c = *this;
    if (!c.output_buffer.empty()) return;
    const int size = c.next_output_size > 0     ? c.next_output_size
                     : small_buffers_selected() ? SMALL_OUTPUT_BUFFER_SIZE
                                                : OUTPUT_BUFFER_SIZE;
    try {
        c.output_buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("writefd");
    }
    c.output_fill = 0;
}

void stream::flush_output() {
    stream& c = *this;
    if (c.flush_suppressed) return;
    if (!c.output_buffer.empty() && c.output_fill) {
        int n = c.output_fill;
        c.output_fill = 0;
        deliver({c.output_buffer.data(), static_cast<size_t>(n)});
    }
    if (c.output_mux) flush_frame_buffer();
}

void stream::end_output_buffer() {
    flush_output();
    output_buffer = std::vector<char>();
    output_fill = 0;
}

// ---- Control ---------------------------------------------------------------

void stream::start_input_demux() {
    flush_output();
    input_demux = true;
}

void stream::check_io_timeout() {
    if (timeout == 0) return;
    stream& c = *this;
    int64_t now = platform_time_seconds();
    if (c.last_io_time == 0) {
        c.last_io_time = now;
        return;
    }
    int64_t elapsed = now - c.last_io_time;
    if (elapsed >= timeout) {
        msg_printf(MSG_ERROR, "io timeout after %d seconds - exiting\n", static_cast<int>(elapsed));
        fatal(EXIT_IO_TIMEOUT, "io", __LINE__);
    }
}

void stream::start_io_clock() {
    if (timeout) last_io_time = platform_time_seconds();
}

void stream::limit_first_read(int seconds) {
    first_read_seconds = seconds;
    first_read_deadline_ms = seconds > 0 ? platform_monotonic_ms() + seconds * 1000LL : 0;
}

void stream::set_read_ahead() {
    read_ahead = !small_buffers_selected();
    ahead_start = ahead_end = 0;
    if (read_ahead && !ahead_buffer) ahead_buffer = std::make_unique<char[]>(READ_AHEAD_SIZE);
}

void stream::set_output_buffer_size(int size) {
    next_output_size = size > 0 ? size : 0;
}

int64_t throttle_pause_us(int k, int bwlimit) {
    // 64-bit, so that a large write under a low limit cannot overflow into a
    // negative pause; equal to the 32-bit result wherever that one fits.
    if (bwlimit <= 0 || k <= 0) return 0;
    return static_cast<int64_t>(k) * 1000 / bwlimit;
}

void stream::start_output_multiplex() {
    flush_output();
    stream& c = *this;
    c.output_mux = true;
    c.frame_fill = 0;
    c.frame_buffer.resize(4 + FRAME_BUFFER_SIZE);
}

bool stream::write_message_frame(int code, std::string_view text) {
    stream& c = *this;
    if (!c.output_mux || c.flush_suppressed) return false;
    flush_frame_buffer();
    do {
        const size_t k = std::min(text.size(), static_cast<size_t>(MAX_MESSAGE_PAYLOAD));
        char frame[4 + MAX_MESSAGE_PAYLOAD];
        store_le32(frame,
                   (static_cast<uint32_t>(code + DATA_TAG) << 24) | static_cast<uint32_t>(k));
        memcpy(frame + 4, text.data(), k);
        write_unbuffered({frame, 4 + k});
        text.remove_prefix(k);
    } while (!text.empty());
    return true;
}
