// Standard input and output of a server started by a remote shell, turned
// into two sockets for the stream layer, which waits on and moves data
// through sockets (the pump layer, its other kind, is made for the client's
// child pipes and reads them a byte at a time).
#pragma once

// The descriptors the session uses: sockets fed from and feeding the
// original descriptors through two relay threads.
struct stdio_relay_fds {
    int in_fd = -1;
    int out_fd = -1;
};

// Starts the relays for in_fd/out_fd when they are not sockets already
// (then it returns them unchanged). Ends with code 14 when no socket pair or
// thread can be had.
stdio_relay_fds start_stdio_relay(int in_fd, int out_fd);

// Ends the session's output and waits (bounded) until everything written to
// it has reached the original output descriptor. Safe to call more than
// once, and when no relay was started.
void drain_stdio_relay();
