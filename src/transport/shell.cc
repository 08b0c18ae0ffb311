// The remote-shell transport. The child's word list goes straight to the
// platform's spawn (an argument vector, never a command line a shell would
// read), so no word from the command line or the destination can change what
// runs. Both parent pipe ends are then handed to the pump layer, which owns
// them for the rest of the run, with large rings and bulk reads (or, under
// the test-only DORVA_SMALL_BUFFERS=1, 256-byte rings and one-byte reads,
// which carry the same bytes far more slowly).
#include "transport/shell.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/util.h"
#include "transport/buffer_sizes.h"
#include "transport/nbio.h"
#include "transport/platform.h"

int spawn_with_pipes(char* const* words, int* to_child, int* from_child) {
    return platform_spawn(words, to_child, from_child);
}

int open_shell_transport(char* const* words, int* from_child, int* to_child, int verbose) {
    if (verbose >= 2) show_command_line(words);
    int child = spawn_with_pipes(words, to_child, from_child);
    if (child == -1) {
        // Name the program tried and why, and where another one is chosen.
        const int err = errno;
        msg_printf(MSG_ERROR,
                   "unable to start the remote shell \"%s\": %s (name another with -e COMMAND or "
                   "DORVA_RSH)\n",
                   words[0], strerror(err));
        fatal(EXIT_IPC, "pipe", __LINE__);
    }
    int ring = NBIO_TRANSPORT_RING_SIZE;
    int read_limit = 0;
    if (small_buffers_selected()) {
        ring = NBIO_SMALL_RING_SIZE;
        read_limit = NBIO_SMALL_READ_LIMIT;
    }
    if (nbio_register(*from_child, ring, 0, read_limit) < 0) {
        msg_printf(MSG_ERROR, "unable to init nbio (from)\n");
        fatal(EXIT_IPC, "pipe", __LINE__);
    }
    if (nbio_register(*to_child, 0, ring, read_limit) < 0) {
        msg_printf(MSG_ERROR, "unable to init nbio (to)\n");
        fatal(EXIT_IPC, "pipe", __LINE__);
    }
    return child;
}

int wait_child(int child, int* status, int options) {
    (void)options;  // only the blocking wait exists
    return platform_wait_child(child, status);
}
