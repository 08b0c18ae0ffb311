// The token reader, plain and compressed, against a small basis file: the
// rebuilt bytes must stay within what the stream can describe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "protocol/fileio.h"
#include "protocol/token.h"
#include "protocol/token_reader.h"

namespace {

constexpr int BASIS_BLOCKS = 5;
constexpr int BLOCK_LENGTH = 700;
constexpr int BASIS_REMAINDER = 123;
// The last block is the short one: 4 * 700 + 123 = 2923 bytes.
constexpr int64_t BASIS_SIZE = (BASIS_BLOCKS - 1) * BLOCK_LENGTH + BASIS_REMAINDER;

// Creates the basis on the first call and keeps its descriptor for later inputs. The name is
// unlinked at once; the open descriptor keeps the contents alive.
int basis_fd() {
    static int fd = -1;
    if (fd >= 0) return fd;
    char name[] = "/tmp/token-fuzz-basis-XXXXXX";
    fd = mkstemp(name);
    if (fd < 0) std::abort();
    unlink(name);
    std::string bytes(static_cast<size_t>(BASIS_SIZE), '\0');
    // i * 131 alone would repeat every 256 bytes as a char; adding i >> 7 shifts each such run by
    // 2 from the one before.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 7));
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    if (size < 1) return 0;
    // The first byte picks the mode and is not part of the stream: bit 0 turns compression on, bit
    // 1 supplies the basis, so 3 does both.
    const bool compressed = data[0] & 1;
    const bool with_basis = data[0] & 2;
    size_t at = 1;
    token_reader reader([&](std::span<char> buffer) {
        // A read past the input throws instead of returning short. Since at never exceeds size,
        // the subtraction cannot wrap.
        if (buffer.size() > size - at) throw fuzz::program_end{12};
        std::copy(data + at, data + at + buffer.size(), buffer.data());
        at += buffer.size();
    });
    token_basis basis;
    if (with_basis) {
        basis.window = map_file(basis_fd(), BASIS_SIZE, 512);
        basis.count = BASIS_BLOCKS;
        basis.block_length = BLOCK_LENGTH;
        basis.remainder = BASIS_REMAINDER;
    }
    int64_t written = 0;
    fuzz::run_to_end([&] {
        // One reader takes up to four files in a row, so state left by one file meets the next.
        for (int file = 0; file < 4 && at < size; ++file) {
            const token_totals totals =
                reader.receive_file(compressed, basis, [&](std::span<const char> bytes) {
                    // One literal piece, one inflate output or one block at most.
                    if (bytes.size() > static_cast<size_t>(TOKEN_PIECE)) __builtin_trap();
                    written += static_cast<int64_t>(bytes.size());
                });
            if (totals.literal_bytes < 0 || totals.matched_bytes < 0) __builtin_trap();
        }
    });
    (void)written;
    // Stays outside the lambda, because a throw in there skips the rest of its body.
    if (basis.window) unmap_window(basis.window);
    fuzz::take_error_count();
    return 0;
}
