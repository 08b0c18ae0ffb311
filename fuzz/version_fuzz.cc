// The version exchange: the peer's version and seed, whatever they hold.
#include "fuzz_support.h"
#include "protocol/compat.h"
#include "protocol/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    if (size < 1) return 0;
    // First byte: whether the daemon greeting already settled the version.
    fuzz::reset_error_state();
    fuzz::fed_socket peer({data + 1, size - 1}, data[0] & 1 ? 26 : 0);
    const int code = fuzz::run_to_end([&] {
        exchange_protocol_version(peer.io());
        if (peer.io().peer_protocol < MIN_PROTOCOL_VERSION ||
            peer.io().peer_protocol > MAX_PROTOCOL_VERSION)
            __builtin_trap();  // accepted a version outside the range
        if (peer.io().block_sum_length != 2 && peer.io().block_sum_length != 16) __builtin_trap();
    });
    (void)code;
    fuzz::take_error_count();
    return 0;
}
