// The stream layer's readers on the peer's bytes: frame headers and message
// frames (when demultiplexing is on), 32-bit integers, byte strings and text
// lines, in an order the first input byte chooses.
#include <cstring>

#include "fuzz_support.h"
#include "protocol/compat.h"
#include "protocol/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz::reset_error_state();
    fuzz::fed_socket peer({data + 1, size - 1}, 26);
    fuzz::run_to_end([&] {
        if (mode & 1) peer.io().start_input_demux();
        const int line_max = 1 + (mode >> 1) % 64;
        char buffer[256];
        for (int step = 0;; ++step) {
            switch (step % 3) {
                case 0:
                    (void)peer.io().read_int32();
                    break;
                case 1:
                    std::memset(buffer, 0x55, sizeof buffer);
                    if (peer.io().read_text_line(buffer, line_max) &&
                        std::strlen(buffer) > static_cast<size_t>(line_max))
                        __builtin_trap();  // a line longer than asked for
                    break;
                default:
                    peer.io().read_bytes({buffer, static_cast<size_t>(1 + (step & 63))});
                    break;
            }
        }
    });
    fuzz::take_error_count();
    return 0;
}
