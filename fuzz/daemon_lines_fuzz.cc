// The daemon's line exchange with a client: greeting, module name, the
// answer to a challenge, argument lines. Two modules, one with logins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/daemon_config.h"
#include "daemon/daemon_session_start.h"
#include "fuzz_support.h"

namespace {

// Builds the configuration on the first call and returns the same static object afterwards, so the
// temporary directory and secrets file are created once per process rather than once per input.
// Any setup failure aborts, so no caller sees a half-built object even though ready is set first.
const daemon_config& config() {
    static daemon_config c;
    static bool ready = false;
    if (ready) return c;
    ready = true;
    char dir[] = "/tmp/daemon-lines-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string root = dir;
    const std::string secrets = root + "/secrets";
    int fd = open(secrets.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The count must match the literal: 5 for the user, 1 for the colon, 6 for the password and 1
    // for the newline make 13.
    if (fd < 0 || write(fd, "alice:wonder\n", 13) != 13) std::abort();
    close(fd);
    const std::string text = "max connections = 4\n[open]\npath = " + root +
                             "\nread only = false\n[closed]\npath = " + root +
                             "\nread only = false\nauth users = alice\nsecrets file = " + secrets +
                             "\n";
    std::string error;
    if (!parse_daemon_config(text, "fuzz.conf", &c, &error)) std::abort();
    set_daemon_log_fd(-1);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::install_hooks();
    const daemon_config& c = config();
    fuzz::reset_error_state();
    // The whole input is the client's side of the talk, with no byte reserved for a mode; anything
    // past MAX_FED_BYTES is not sent.
    fuzz::fed_socket client_socket({data, size});
    daemon_client client;
    client.in_fd = client_socket.fd();
    client.out_fd = client_socket.fd();
    client.address = "127.0.0.1";
    client.handshake_seconds = 5;
    fuzz::run_to_end([&] {
        const daemon_start start = daemon_line_exchange(c, client, nullptr);
        // A transfer outcome must name its module; the trap turns a breach into a crash the fuzzer
        // reports.
        if (start.outcome == daemon_start::TRANSFER && !start.module) __builtin_trap();
    });
    fuzz::take_error_count();
    return 0;
}
