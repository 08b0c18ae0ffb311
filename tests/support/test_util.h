// Shared test fixtures: a scoped temporary directory, small file helpers, and
// a runner that starts a real program with pipes and collects what it printed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_util {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope, also after a failed assertion.
class scoped_temp_dir {
  public:
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (value) or removes (null) an environment variable for the life of
// the object, then puts back what was there.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Writes a whole file (creating parent directories); fails the test on error.
void write_file(const std::string& path, const std::string& data);
// Reads a whole file; empty optional when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);
// The four bytes of v, little-endian: a 32-bit value as it travels on the wire.
std::string le32(uint32_t v);
// The id of a child that has ended and been reaped, as the owner of what an
// ended session left; -1 (and a failure) when there is none.
pid_t ended_process_id();

// Relative names and contents of the regular files under root (none when
// root does not exist); a file that cannot be read shows as "?".
std::map<std::string, std::string> files_under(const std::string& root);

// The number after label in a statistics block (--stats output); -1 when
// the label is not there.
int64_t stat_value(const std::string& out, const std::string& label);

struct run_result {
    int exit_code = -1;  // exit status, or 128 + signal number
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

struct run_options {
    std::string input;                       // written to standard input, then closed
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;      // removed from the environment
    std::string cwd;                         // working directory, empty for ours
    int timeout_seconds = 60;                // killed (SIGKILL) after this
};

// Writes all of data to fd (a pipe or socket end); fails the test on error.
void put_all(int fd, const std::string& data);
// Everything that arrives on fd until it has been quiet for ms milliseconds.
std::string take_available(int fd, int ms = 50);

// How spawn_program starts a program.
struct spawn_options {
    int in_fd = -1;                          // its standard input; -1: /dev/null
    int out_fd = -1;                         // its standard output; -1: ours
    int err_fd = -1;                         // its standard error; -1: ours
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;      // removed from the environment
    std::string cwd;                         // working directory, empty for ours
};

// Starts argv[0] (searched in PATH) with the arguments, never through a
// shell, with SIGPIPE at its default; its pid, or -1 after a test failure
// that names the program.
pid_t spawn_program(const std::vector<std::string>& argv, const spawn_options& options);

// A listening TCP socket on a numeric address of either family ("127.0.0.1",
// "::1") and a port the system picks, stored in *port; -1 when it cannot be
// made. The caller closes it.
int listen_tcp(const std::string& address, int* port);
// A connection to a numeric address of either family and port; -1 when it
// is refused or the address is not numeric. The caller closes it.
int connect_tcp(const std::string& address, int port);
// Why tests of a host name cannot run here: "" when the name resolves (a
// minimal system without /etc/hosts does not even know "localhost").
std::string host_name_missing(const std::string& name);
// Why tests on the IPv6 loopback address cannot run here: "" when an IPv6
// socket can be made and bound to ::1.
std::string ipv6_loopback_missing();

// Runs argv[0] (searched in PATH) with the arguments, never through a shell.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

}  // namespace test_util
