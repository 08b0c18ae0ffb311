// The file-entry decoder on a list of entries up to the end marker, with the
// options that add fields chosen by the first input byte.
#include <cstring>

#include "filelist/entry.h"
#include "fuzz_support.h"
#include "protocol/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz::reset_error_state();
    entry_codec codec({.owner = (mode & 1) != 0,
                       .group = ((mode >> 1) & 1) != 0,
                       .devices = ((mode >> 2) & 1) != 0,
                       .checksum = ((mode >> 3) & 1) != 0});
    // The program keeps its list until it ends; here each input's goes
    // with its area.
    auto strings = string_area_new(4096);
    fuzz::fed_socket peer({data + 1, size - 1}, mode & 0x10 ? 15 : 26);
    fuzz::run_to_end([&] {
        for (int i = 0; i < 4096; ++i) {
            const int flags = peer.io().read_u8();
            if (flags == 0) break;
            file_entry* entry = receive_file_entry(codec, peer.io(), flags, strings.get());
            if (!entry || !entry->base_name()) __builtin_trap();
            const char* path = entry_path(entry);
            if (!path || std::strlen(path) >= PATH_BUFFER_SIZE) __builtin_trap();
            if (entry->size < 0) __builtin_trap();  // a negative size reached the list
        }
    });
    fuzz::take_error_count();
    return 0;
}
