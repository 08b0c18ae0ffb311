// Every byte to and from the peer: wire values, time limits, the file-list
// output buffer, bandwidth limit, byte counters, and demultiplexing of the
// peer's message frames. Serves sockets (select/recv/send) and pump-layer
// descriptors (nbio) through one interface; which one is a field of the
// stream below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/idlist.h"
#include "transport/buffer_sizes.h"

class token_writer;
struct transfer;

// Everything the stream layer keeps for one connection to the peer, and
// every read and write of it. One stream serves one session: the client makes
// one per run, the receiving peer one per session.
//
// Threads. The client runs the whole stream on its main thread. The
// receiving peer reads on its session thread and writes from both threads:
// - Fixed after start (set before the first read or write of the session,
//   then only read): pump, in_fd, out_fd, child, nonblocking, timeout,
//   bwlimit, flush_before_read (changed only while a single thread runs).
// - Negotiated at the start, on the one thread that runs then, and only read
//   once a second thread exists: peer_protocol, sum_seed, block_sum_length
//   (the client raises block_sum_length for its second phase; it has one
//   thread), and the id lists (ids: filled while the file list is sent or
//   received, before the peer starts its second thread).
// - Reading side, touched only by the thread that reads: demultiplexing
//   (input_demux, frame_remaining, peer_error_seen, peer_data_seen) and
//   read-ahead (read_ahead, ahead_buffer, ahead_start, ahead_end).
// - Writing side, touched only by the thread that writes; in the peer every
//   write (and so every flush) happens under peer_session::output_mutex,
//   and reads do not flush there (flush_before_read is off while both threads
//   run): output buffer (output_buffer, output_fill, next_output_size,
//   flush_suppressed, write_phase), framed output (output_mux,
//   frame_buffer, frame_fill) and the token writer (tokens).
// - Atomic: last_io_time (both sides note their transfers) and
//   first_read_deadline_ms (cleared by the first read).
//
// Reads come from in_fd, writes go to out_fd. While an output buffer is
// started every write collects in it; while framed output is on, whatever
// leaves (buffered or not) travels in data frames.
//
// The exit routine flushes the live stream: the one made live last (every
// constructor does), while it exists (see flush_live_stream). Constructing
// a stream registers that flush with the exit routine; a program that
// flushes its own way (the receiving peer, under its output lock) registers
// its routine after.
struct stream {
    // Each makes the new stream the live one.
    stream();
    stream(int in, int out);
    // A stream for the transfer t: configured as configure(t) does.
    stream(int in, int out, const transfer& t);
    ~stream();
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    // Fixed after start.
    bool pump = false;              // the descriptors belong to the pump layer, else sockets
    int in_fd = -1;                 // read from the peer
    int out_fd = -1;                // written to the peer (the same socket as in_fd for TCP)
    int child = -1;                 // the remote-shell child serving the pipes, -1 for none
    bool flush_before_read = true;  // a read that would wait flushes pending output first
    // The sockets were switched to non-blocking mode: a write tries the send
    // first and waits only when the socket is full (a blocking socket is
    // always waited for, so that its wait keeps the time limit).
    bool nonblocking = false;
    int timeout = 0;  // --timeout in seconds, 0 for none
    int bwlimit = 0;  // --bwlimit in units of 1000 bytes per second, 0 for none

    // Negotiated.
    int32_t peer_protocol = 0;     // the version both ends speak; 0 until known
    int32_t sum_seed = 0;          // the checksum seed; 0 until known (and then: none)
    int32_t block_sum_length = 2;  // leading strong-checksum bytes per block on the wire
    id_lists ids;                  // owner and group names of the file list

    // Reading side.
    bool input_demux = false;
    uint32_t frame_remaining = 0;          // payload bytes left in the current data frame
    bool read_ahead = false;               // in_fd is a socket read ahead
    std::unique_ptr<char[]> ahead_buffer;  // READ_AHEAD_SIZE bytes while read_ahead is set
    int ahead_start = 0;                   // held bytes: [ahead_start, ahead_end)
    int ahead_end = 0;
    // The peer has sent an error message, and no stream data since its
    // message frames began: a close then is how it ends a session it refused.
    bool peer_error_seen = false;
    bool peer_data_seen = false;

    // Writing side.
    std::vector<char> output_buffer;  // empty while no output buffer is started
    int output_fill = 0;
    int next_output_size = 0;  // for the next start_output_buffer; 0: the default
    int flush_suppressed = 0;  // a low-level write is under way
    // Names what is being written, for the write-failure message.
    const char* write_phase = "unknown";
    // Writes the files' token streams; made by the owner of a stream that
    // sends file data, with the transfer's compression.
    std::unique_ptr<token_writer> tokens;
    bool output_mux = false;
    // Room for a frame header in front of the collected payload, so that one
    // low-level write sends both; sized when framing starts.
    std::vector<char> frame_buffer;
    int frame_fill = 0;

    // Atomic: in the receiving peer one thread reads while another writes.
    std::atomic<int64_t> last_io_time{0};
    // Monotonic milliseconds by which the first read must be served (0:
    // none), and the bound it came from, for the message; set by the peer
    // before its first read.
    std::atomic<int64_t> first_read_deadline_ms{0};
    int first_read_seconds = 0;

    // Reading. A read that would wait first flushes pending output.
    int32_t read_int32();
    void read_bytes(std::span<char> buffer);
    // 1 when a whole line was read (LF replaced by NUL, CRs dropped), else 0.
    int read_text_line(char* buffer, int max);
    void read_fully(std::span<char> buffer);
    // A long integer: 4 bytes, or the -1 escape and 8 bytes from protocol 16 on.
    int64_t read_int64();
    uint8_t read_u8();

    // Writing.
    void write_int32(int32_t value);
    // 4 bytes, or from protocol 16 above 0x7FFFFFFF the -1 escape and 8 bytes.
    void write_int64(int64_t value);
    void write_u8(uint8_t value);
    void write_bytes(std::span<const char> bytes);
    void write_string(const char* text);
    void write_formatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Counts, then buffers or frames as the output mode says.
    void write(std::span<const char> bytes);
    // Waits, writes and throttles: no buffer (framing is the caller's).
    void write_unbuffered(std::span<const char> bytes);
    void start_output_buffer();
    void flush_output();
    void end_output_buffer();

    // Control.
    void start_input_demux();
    void check_io_timeout();

    // Time limits that only the receiving peer sets. start_io_clock starts
    // the --timeout clock now, so that a peer silent from the very start is
    // dropped after --timeout seconds, not at the second expired wait.
    void start_io_clock();
    // The first read must be served within seconds from now (0: no bound but
    // --timeout); past that the session ends as an io timeout (code 30).
    void limit_first_read(int seconds);

    // Framed output, written only by the receiving peer (protocol 23 on):
    // from now every write travels in data frames of at most
    // MAX_FRAME_PAYLOAD bytes, collected and sent before every read and at
    // exit.
    void start_output_multiplex();
    // Sends text as message frames of code (1 error, 2 information), after
    // the data written so far. False when output is not framed, or while a
    // write to the peer is under way (a frame must not cut into it); the
    // caller then shows the message itself.
    bool write_message_frame(int code, std::string_view text);

    // The output buffer's size: OUTPUT_BUFFER_SIZE, or
    // SMALL_OUTPUT_BUFFER_SIZE under DORVA_SMALL_BUFFERS=1
    // (transport/buffer_sizes.h). Internal either way: it never changes a
    // byte on the wire. Size of the buffers started from now on (0: back to
    // the default above).
    void set_output_buffer_size(int size);
    // Reads of the socket in_fd are served from a read-ahead buffer filled by
    // large receives. Only for a socket that nothing reads except through
    // this stream from now on; not under DORVA_SMALL_BUFFERS=1.
    void set_read_ahead();

    // Makes this the stream the exit routine flushes (done by the constructors).
    void make_live();
    // Takes what the stream needs of t: the time limits, the bandwidth
    // limit, the id mapping, and a token writer with t's compression. Before
    // the first read or write.
    void configure(const transfer& t);

  private:
    int wait_interval_ms() const;
    int read_wait_ms() const;
    void check_read_timeout();
    void note_first_read();
    void note_transfer();
    [[noreturn]] void end_after_refusal() const;
    bool ended_after_refusal() const;
    [[noreturn]] void report_connection_closed() const;
    [[noreturn]] void report_read_error(int err) const;
    bool input_waiting() const;
    void flush_before_waiting();
    int read_available(std::span<char> buffer);
    void read_exact_raw(std::span<char> buffer);
    int read_demuxed(std::span<char> buffer);
    void throttle_write(int k) const;
    void flush_frame_buffer();
    void write_framed(std::span<const char> bytes);
    void deliver(std::span<const char> bytes);
};

// Flushes the output of the live stream, if there is one: the routine the
// stream layer registers with the exit routine, also for a caller that
// waits on behalf of the session (the client waiting for its remote shell).
// The live stream is the one process-wide pointer of this layer: the exit
// routine has no other way to find output still owed to the peer.
void flush_live_stream();

// Framed output limits.
constexpr int MAX_FRAME_PAYLOAD = 0xFFFFFF;
// Longest error or information text one frame carries.
constexpr int MAX_MESSAGE_PAYLOAD = 1023;

// The pause in microseconds that follows a low-level write of k bytes under
// a bandwidth limit of bwlimit (units of 1000 bytes per second).
int64_t throttle_pause_us(int k, int bwlimit);
