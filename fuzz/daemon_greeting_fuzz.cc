// The client's side of the daemon start: greeting, module answers, the
// password challenge and the daemon's closing lines.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "driver/daemon_client_start.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    static bool ready = false;
    if (!ready) {
        ready = true;
        settings.recursive = 1;  // the server words: "--server", "-r"
        setenv("DORVA_PASSWORD", "fuzz-secret", 1);
    }
    if (size < 1) return 0;
    fuzz::reset_error_state();
    fuzz::fed_socket daemon({data + 1, size - 1});
    const char* path = (data[0] & 1) ? "module/sub/dir" : "module";
    const char* user = (data[0] & 2) ? "fuzzer" : nullptr;
    fuzz::run_to_end([&] { (void)daemon_handshake(user, path, daemon.io()); });
    fuzz::take_error_count();
    return 0;
}
