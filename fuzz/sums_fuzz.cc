// The sender's reading of a checksum set: header and chunk records, in the
// first pass (2-byte sums) or the second (16 bytes).
#include "fuzz_support.h"
#include "protocol/compat.h"
#include "sender/match.h"
#include "sender/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    if (size < 1) return 0;
    fuzz::reset_error_state();
    fuzz::fed_socket peer({data + 1, size - 1}, 26);
    peer.io().block_sum_length = (data[0] & 1) ? 16 : 2;
    fuzz::run_to_end_sweeping([&] {
        for (int file = 0; file < 8; ++file) {
            const sum_set set = receive_sums(peer.io(), file);
            if (set.count < 0 || set.rem < 0 || (set.count > 0 && set.n <= 0)) __builtin_trap();
            if (set.chunks.size() != static_cast<size_t>(set.count)) __builtin_trap();
            int64_t offset = 0;
            for (int32_t i = 0; i < set.count; ++i) {
                const chunk& c = set.chunks[static_cast<size_t>(i)];
                if (c.offset != offset || c.len <= 0 || c.len > set.n) __builtin_trap();
                offset += c.len;
            }
        }
    });
    fuzz::take_error_count();
    return 0;
}
