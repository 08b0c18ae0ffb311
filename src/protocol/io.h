// Every byte to and from the peer: wire values, time limits, the file-list
// output buffer, bandwidth limit, byte counters, and demultiplexing of the
// peer's message frames. Serves sockets (select/recv/send) and pump-layer
// descriptors (nbio) through one interface chosen by pump_transport.
// Main thread only; all state is process-wide.
#pragma once

#include <cstdint>

// The peer descriptors belong to the pump layer (remote-shell transport).
extern bool pump_transport;
// Names what is being written, for the write-failure message.
extern const char* write_phase;
// Reads flush pending output first (true by default). The receiving peer,
// whose output belongs to another thread that flushes it itself, turns this off.
extern bool flush_before_read;

// Reading. Every read first flushes pending output.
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
bool write_message_frame(int code, const char* text, int len);

// The output buffer's size: large, so that data leaves in large writes; the
// original size under DORVA_SMALL_BUFFERS=1. Internal either way: it never
// changes a byte on the wire.
constexpr int OUTPUT_BUFFER_SIZE = 256 * 1024;
constexpr int SMALL_OUTPUT_BUFFER_SIZE = 4092;
// Size of the buffers started from now on (0: back to the default above).
void set_output_buffer_size(int size);
// Reads of socket fd are served from a read-ahead buffer filled by large
// receives (-1: none). Only for a socket that nothing reads except through
// this layer from now on; not under DORVA_SMALL_BUFFERS=1.
void set_read_ahead(int fd);
// True when the environment holds DORVA_SMALL_BUFFERS=1 (read once): the
// stream layer and the remote-shell transport then use the original small
// buffers and one-byte pump reads. The bytes on the wire are the same either
// way; tests compare the two.
bool small_buffers_selected();

// The pause in microseconds that follows a low-level write of k bytes under
// a bandwidth limit of bwlimit (units of 1000 bytes per second).
int64_t throttle_pause_us(int k, int bwlimit);
// Back to the state before the first call: no buffer, no framing, no time
// of last transfer (a second session in one process, and tests).
void io_reset_state();
