// The exit routine calls the intercept hook just before the process would
// end; throwing from there unwinds back into the target, so one process runs
// every input and keeps the coverage the fuzzer steers by. Messages go to a
// sink that only counts them: printing would dominate the run time.
#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/log.h"
#include "base/util.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/io.h"

namespace fuzz {
namespace {

int error_count = 0;

[[noreturn]] void throw_end(int code) {
    throw program_end{code};
}

bool drop_message(int cls, std::string_view) {
    if (cls == MSG_ERROR) ++error_count;
    return true;
}

// Live allocations of the current sweeper, by open addressing (the hooks run
// inside malloc and must not allocate). A full table stops recording.
constexpr size_t TABLE_SIZE = 1 << 16;
const void* live[TABLE_SIZE];
size_t live_count = 0;
bool recording = false;

size_t slot_of(const volatile void* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48;
}

void on_malloc(const volatile void* p, size_t) {
    if (!recording || !p || live_count * 2 >= TABLE_SIZE) return;
    size_t i = slot_of(p);
    while (live[i]) i = (i + 1) % TABLE_SIZE;
    live[i] = const_cast<const void*>(p);
    ++live_count;
}

void on_free(const volatile void* p) {
    if (!recording || !p) return;
    for (size_t i = slot_of(p); live[i]; i = (i + 1) % TABLE_SIZE) {
        if (live[i] != p) continue;
        // Remove and re-insert the rest of the cluster, so lookups stay whole.
        live[i] = nullptr;
        --live_count;
        for (size_t j = (i + 1) % TABLE_SIZE; live[j]; j = (j + 1) % TABLE_SIZE) {
            const void* q = live[j];
            live[j] = nullptr;
            size_t k = slot_of(q);
            while (live[k]) k = (k + 1) % TABLE_SIZE;
            live[k] = q;
        }
        return;
    }
}

}  // namespace

allocation_sweeper::allocation_sweeper() {
    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    }
    std::fill(std::begin(live), std::end(live), nullptr);
    live_count = 0;
    recording = true;
}

allocation_sweeper::~allocation_sweeper() {
    recording = false;
}

void allocation_sweeper::sweep() {
    recording = false;
    for (const void*& p : live) {
        if (p) std::free(const_cast<void*>(p));
        p = nullptr;
    }
    live_count = 0;
}

void install_hooks() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    set_exit_intercept_hook(throw_end);
    set_msg_sink_hook(drop_message);
}

int take_error_count() {
    int n = error_count;
    error_count = 0;
    return n;
}

void reset_error_state() {
    error_reported = 0;
    io_error_flag = 0;
}

fed_socket::fed_socket(std::span<const uint8_t> input, int32_t protocol) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    near_ = sv[0];
    far_ = sv[1];
    io_.in_fd = io_.out_fd = near_;
    io_.peer_protocol = protocol;
    int size = 1 << 20;
    setsockopt(far_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(near_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fcntl(far_, F_SETFL, fcntl(far_, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    const size_t want = std::min(input.size(), MAX_FED_BYTES);
    while (done < want) {
        ssize_t k = send(far_, input.data() + done, want - done, MSG_NOSIGNAL);
        if (k <= 0) break;
        done += static_cast<size_t>(k);
    }
    shutdown(far_, SHUT_WR);
}

fed_socket::~fed_socket() {
    close(near_);
    close(far_);
}

}  // namespace fuzz
