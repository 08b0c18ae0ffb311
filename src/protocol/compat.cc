// Protocol start: our version goes out first and at once (no output buffer
// exists yet), the peer's version and seed come back. We never negotiate
// down: every later version-dependent step compares the stream's peer_protocol
// itself.
#include "protocol/compat.h"

#include "base/log.h"
#include "protocol/io.h"

void exchange_protocol_version(stream& io) {
    if (io.peer_protocol == 0) {
        io.write_int32(PROTOCOL_VERSION);
        io.peer_protocol = io.read_int32();
    }
    if (io.peer_protocol < MIN_PROTOCOL_VERSION || io.peer_protocol > MAX_PROTOCOL_VERSION) {
        msg_printf(MSG_ERROR, "protocol version mismatch - is your shell clean?\n");
        msg_printf(MSG_ERROR, "(see the dorva man page for an explanation)\n");
        fatal(EXIT_PROTOCOL_VERSION, "compat", __LINE__);
    }
    if (io.peer_protocol >= 12) io.sum_seed = io.read_int32();
    io.block_sum_length = io.peer_protocol <= 13 ? 16 : 2;
}
