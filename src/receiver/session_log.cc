#include "receiver/session_log.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "base/log.h"

namespace {

// Per process: set once by the program that runs the session.
session_log_sink installed_sink = nullptr;

}  // namespace

void set_session_log_sink(session_log_sink sink) {
    installed_sink = sink;
}

void session_log(const char* format, ...) {
    const session_log_sink sink = installed_sink;
    if (!sink) return;
    char line[1200];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) return;
    sink(line);
}

std::string log_safe(const std::string& s) {
    std::string out = escape_peer_text(std::string_view(s).substr(0, 200));
    // An entry is one line of the log: a line feed cannot be kept either.
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at))
        out.replace(at, 1, "\\012");
    return out;
}
