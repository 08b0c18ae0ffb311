// Every byte to and from the peer: wire values, time limits, the file-list
// output buffer, bandwidth limit, byte counters, and demultiplexing of the
// peer's message frames. Serves sockets (select/recv/send) and pump-layer
// descriptors (nbio) through one interface; which one is a field of the
// connection record below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "transport/buffer_sizes.h"

// Names what is being written, for the write-failure message.
extern const char* write_phase;

// Everything the stream layer keeps for one connection to the peer. The
// functions below serve the record that current_connection() returns.
//
// Threads. The client runs the whole stream on its main thread. The
// receiving peer reads on its session thread and writes from both threads:
// - Fixed after start (set before the first read or write of the session,
//   then only read): pump, in_fd, out_fd, child, flush_before_read (changed
//   only while a single thread runs).
// - Reading side, touched only by the thread that reads: demultiplexing
//   (input_demux, demux_fd, frame_remaining) and read-ahead (ahead_fd,
//   ahead_buffer, ahead_start, ahead_end).
// - Writing side, touched only by the thread that writes; in the peer every
//   write (and so every flush) happens under peer_session::output_mutex,
//   and reads do not flush there (flush_before_read is off while both threads
//   run): output buffer (output_buffer, output_fill, buffered_fd,
//   next_output_size, flush_suppressed) and framed output (output_mux,
//   mux_fd, frame_buffer, frame_fill).
// - Atomic: last_io_time (both sides note their transfers) and
//   first_read_deadline_ms (cleared by the first read).
struct connection {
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

    // Reading side.
    bool input_demux = false;
    int demux_fd = -1;
    uint32_t frame_remaining = 0;          // payload bytes left in the current data frame
    int ahead_fd = -1;                     // the socket read ahead, -1 for none
    std::unique_ptr<char[]> ahead_buffer;  // READ_AHEAD_SIZE bytes while ahead_fd is set
    int ahead_start = 0;                   // held bytes: [ahead_start, ahead_end)
    int ahead_end = 0;
    // The peer has sent an error message, and no stream data since its
    // message frames began: a close then is how it ends a session it refused.
    bool peer_error_seen = false;
    bool peer_data_seen = false;

    // Writing side.
    std::vector<char> output_buffer;  // empty while no output buffer is started
    int output_fill = 0;
    int buffered_fd = -1;
    int next_output_size = 0;  // for the next start_output_buffer; 0: the default
    int flush_suppressed = 0;  // a low-level write is under way
    bool output_mux = false;
    int mux_fd = -1;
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

    // Back to the state of a fresh record.
    void reset();
};

// The one place the stream layer finds its connection. A process-wide
// default record serves until a session names its own with use_connection
// (the client does so at session start; the peer keeps the default).
connection& current_connection();
// Makes c the connection of every later read and write; c must outlive them.
void use_connection(connection& c);

// Reading. A read that would wait first flushes pending output.
int32_t read_int32(int fd);
void read_bytes(int fd, char* buffer, int n);
// 1 when a whole line was read (LF replaced by NUL, CRs dropped), else 0.
int read_text_line(int fd, char* buffer, int max);
void read_fully(int fd, char* buffer, int n);

// Writing.
void write_int32(int fd, int32_t value);
// 4 bytes, or from protocol 16 above 0x7FFFFFFF the -1 escape and 8 bytes.
void write_int64(int fd, int64_t value);
void write_u8(int fd, uint8_t value);
void write_bytes(int fd, const char* buffer, int n);
void write_string(int fd, const char* text);
void write_formatted(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writefd(int fd, const char* buffer, int n);
void writefd_unbuffered(int fd, const char* buffer, int n);
void start_output_buffer(int fd);
void flush_output();
void end_output_buffer();

// Control.
void start_input_demux(int fd);
void check_io_timeout();

// Time limits that only the receiving peer sets. start_io_clock starts the
// --timeout clock now, so that a peer silent from the very start is dropped
// after --timeout seconds, not at the second expired wait.
void start_io_clock();
// The first read must be served within seconds from now (0: no bound but
// --timeout); past that the session ends as an io timeout (code 30).
void limit_first_read(int seconds);

// Reads that only the receiving peer needs.
// A long integer: 4 bytes, or the -1 escape and 8 bytes from protocol 16 on.
int64_t read_int64(int fd);
uint8_t read_u8(int fd);

// Framed output, written only by the receiving peer (protocol 23 on): after
// start_output_multiplex every write to fd travels in data frames of at most
// MAX_FRAME_PAYLOAD bytes, collected and sent before every read and at exit.
constexpr int MAX_FRAME_PAYLOAD = 0xFFFFFF;
// Longest error or information text one frame carries.
constexpr int MAX_MESSAGE_PAYLOAD = 1023;
void start_output_multiplex(int fd);
// Sends text as message frames of code (1 error, 2 information), after the
// data written so far. False when output is not framed, or while a write to
// the peer is under way (a frame must not cut into it); the caller then
// shows the message itself.
bool write_message_frame(int code, std::string_view text);

// The output buffer's size: OUTPUT_BUFFER_SIZE, or SMALL_OUTPUT_BUFFER_SIZE
// under DORVA_SMALL_BUFFERS=1 (transport/buffer_sizes.h). Internal either
// way: it never changes a byte on the wire.
// Size of the buffers started from now on (0: back to the default above).
void set_output_buffer_size(int size);
// Reads of socket fd are served from a read-ahead buffer filled by large
// receives (-1: none). Only for a socket that nothing reads except through
// this layer from now on; not under DORVA_SMALL_BUFFERS=1.
void set_read_ahead(int fd);

// The pause in microseconds that follows a low-level write of k bytes under
// a bandwidth limit of bwlimit (units of 1000 bytes per second).
int64_t throttle_pause_us(int k, int bwlimit);
// Back to the state before the first call: the default connection again,
// reset: no buffer, no framing, no time of last transfer (a second session
// in one process, and tests).
void io_reset_state();
