// The client's session driver: which transport an argument list asks for,
// and the one fixed sequence of a push over two descriptors.
#pragma once

#include <string>
#include <string_view>

// 1 when a HOST::MODULE destination is reached through the remote shell.
extern int daemon_via_shell;
// TCP port of a daemon connection; only a dorva:// URL changes it.
extern int daemon_port;

// Prints "dorva-up: " and the reason of a refused command line (format
// with argument in its "%s", if any), then the usage text, on standard error.
void refuse_arguments(const char* format, const char* argument);
// Replaces every string of a null-terminated vector by a private copy;
// 0, or 22 after "out of memory at %s(%d)\n".
int copy_arguments(char** args);
// Offset of the first ":" of text when no "/" stands before it, else -1.
// A host written as a bracketed IPv6 literal ("[::1]:path", "bob@[::1]::mod")
// has its host colon right after the "]"; a literal without its "]", with
// nothing inside or with anything but ":" after it gives -1.
int find_host_colon(const char* text);
// The host part of a destination (text before its host colon) with the
// brackets of an IPv6 literal taken off: "[::1]" -> "::1", "bob@[::1]" ->
// "bob@::1"; any other host is returned as it is.
std::string unbracket_host(std::string_view host);

// A dorva://HOST[:PORT][/MODULE[/PATH]] argument, split.
struct daemon_url {
    std::string host;    // may still carry USER@
    int port;            // 873 when no ":" follows the host
    std::string module;  // module path, "" when no "/" follows the host
    bool valid = true;   // false for a malformed bracketed IPv6 host
};
// True when text begins with "dorva://" in any letter case.
bool is_daemon_url(const char* text);
// Splits a text for which is_daemon_url holds. The host may be a bracketed
// IPv6 literal (dorva://[::1]:873/mod), which is returned without brackets.
daemon_url split_daemon_url(const char* text);

struct stream;
struct transfer;

// Classifies the arguments left after the options (sources and destination),
// opens the connection they ask for (remote shell, TCP, proxy, daemon start)
// and hands it to client_run. A start that fails ends the run with
// EXIT_PROTOCOL_START.
[[noreturn]] void begin_push(int argc, char** argv);
// The transfer over the open connection (its descriptors and remote-shell
// child) with the sources; ends the program with the run's exit code.
[[noreturn]] void client_run(stream& conn, const transfer& t, int source_count, char** sources);
// Waits for the child, flushing output meanwhile; stores and returns its status.
int wait_for_child(int child, int* status);
// Handler of the interrupt and terminate signals.
void on_interrupt(int signum);
