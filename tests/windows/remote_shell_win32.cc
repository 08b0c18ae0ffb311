// A remote shell for the Windows tests: remote-shell [-l USER] HOST PROGRAM
// [ARG...]. Like rsh it is a network client: it connects to the test's
// command service on 127.0.0.1 (port in DORVA_TEST_SHELL_PORT), sends the
// program and its arguments, each ended by a NUL byte, then one more NUL,
// and from then on relays its standard input to the connection and the
// connection to its standard output until the service closes it (the remote
// program has ended). The service runs the program on the test's machine,
// which a Windows program under Wine cannot start with pipes itself. The
// words are taken wide and sent as UTF-8, as a real remote shell sends them.
// WinSock's headers must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

SOCKET connection = INVALID_SOCKET;

// Each direction moves up to this much per call, so that the relay is not
// what limits a transfer (a benchmark pushes through it too).
constexpr int RELAY_SIZE = 256 * 1024;
char input_buffer[RELAY_SIZE];
char output_buffer[RELAY_SIZE];

bool send_all(const char* data, int n) {
    while (n > 0) {
        int k = send(connection, data, n, 0);
        if (k <= 0) return false;
        data += k;
        n -= k;
    }
    return true;
}

// Standard input to the connection; at its end the sending half closes.
DWORD WINAPI pump_input(LPVOID) {
    for (;;) {
        int n = _read(0, input_buffer, sizeof input_buffer);
        if (n <= 0 || !send_all(input_buffer, n)) break;
    }
    shutdown(connection, SD_SEND);
    return 0;
}

}  // namespace

std::string utf8_of(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

int wmain(int argc, wchar_t** wargv) {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i) argv.push_back(utf8_of(wargv[i]));
    int first = 1;
    if (first < argc && argv[first] == "-l") first += 2;
    if (argc - first < 2) {
        fprintf(stderr, "usage: remote-shell [-l USER] HOST PROGRAM [ARG...]\n");
        return 255;
    }
    ++first;  // the host: everything runs on the test's machine
    const char* port_text = getenv("DORVA_TEST_SHELL_PORT");
    if (!port_text) {
        fprintf(stderr, "remote-shell: DORVA_TEST_SHELL_PORT is not set\n");
        return 255;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return 255;
    connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(atoi(port_text)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection == INVALID_SOCKET ||
        connect(connection, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "remote-shell: cannot reach the command service on port %s\n", port_text);
        return 255;
    }
    std::string request;
    for (int i = first; i < argc; ++i) {
        request += argv[i];
        request += '\0';
    }
    request += '\0';
    if (!send_all(request.data(), static_cast<int>(request.size()))) return 255;
    HANDLE input = CreateThread(nullptr, 0, pump_input, nullptr, 0, nullptr);
    if (!input) return 255;
    for (;;) {
        int n = recv(connection, output_buffer, sizeof output_buffer, 0);
        if (n <= 0) break;
        for (int done = 0; done < n;) {
            int k = _write(1, output_buffer + done, static_cast<unsigned>(n - done));
            if (k <= 0) return 255;
            done += k;
        }
    }
    // The remote program has ended; an input pump still blocked in a read is
    // not waited for.
    return 0;
}
