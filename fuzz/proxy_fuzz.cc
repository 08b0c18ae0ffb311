// The proxy's answer to CONNECT: its status line and headers.
#include "fuzz_support.h"
#include "transport/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    fuzz::reset_error_state();
    fuzz::fed_socket proxy({data, size});
    fuzz::run_to_end([&] { (void)proxy_connect(proxy.fd(), "daemon.example", 873); });
    fuzz::take_error_count();
    return 0;
}
