// Every internal buffer size of the client's stream, in one place: the pump
// layer's rings, the stream layer's output buffer and read-ahead, and the
// test-only switch to small sizes. None of them changes a byte
// on the wire; they only decide how many system calls carry the bytes.
#pragma once

#include <cstdlib>
#include <cstring>

// The ring size the remote-shell transport registers its pipes with: four
// times a pipe's own buffer, so that a pump thread always has a whole pipe
// buffer of room to move in one call while the main thread copies.
constexpr int NBIO_TRANSPORT_RING_SIZE = 256 * 1024;
// The pipes of a remote-shell child. The one that carries our output to it
// asks for 1 MiB: a remote shell such as ssh reads its input in bursts
// between packets, and with a small pipe it often finds the pipe empty or
// leaves our writer waiting for room. The one back from it has the 64 KiB of
// a POSIX pipe by default. Both are best effort: a system may give less.
constexpr int CHILD_INPUT_PIPE_SIZE = 1 << 20;
constexpr int CHILD_OUTPUT_PIPE_SIZE = 64 * 1024;
// Small rings of 256 bytes and reads of one byte for the pump layer. They
// move the same bytes, only slower; tests use them to prove exactly that and
// to make the rings wrap often.
constexpr int NBIO_SMALL_RING_SIZE = 256;
constexpr int NBIO_SMALL_READ_LIMIT = 1;

// The output buffer's size: large, so that data leaves in large writes;
// 4092 bytes under DORVA_SMALL_BUFFERS=1.
constexpr int OUTPUT_BUFFER_SIZE = 256 * 1024;
constexpr int SMALL_OUTPUT_BUFFER_SIZE = 4092;
// Writes at least this large bypass the output buffer on the way to the
// pump's rings (when the buffer is larger).
constexpr int DIRECT_WRITE_MIN = 16 * 1024;
// A read-ahead socket is received in pieces of up to this size; reads of
// READ_AHEAD_DIRECT bytes or more go straight into the caller's memory.
constexpr int READ_AHEAD_SIZE = 64 * 1024;
constexpr int READ_AHEAD_DIRECT = 8 * 1024;
// Data collected for one outgoing data frame (the peer's framed output).
constexpr int FRAME_BUFFER_SIZE = 32 * 1024;

// True when the environment holds DORVA_SMALL_BUFFERS=1 (read once): the
// stream layer and the remote-shell transport then use the small buffers
// above (256-byte rings, a 4092-byte output buffer, no read-ahead) and
// one-byte pump reads. The bytes on the wire are the same either
// way; tests compare the two.
inline bool small_buffers_selected() {
    static const bool selected = [] {
        const char* value = std::getenv("DORVA_SMALL_BUFFERS");
        return value && std::strcmp(value, "1") == 0;
    }();
    return selected;
}
