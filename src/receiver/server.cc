// One receiving session, in stream order: the argument words, the version
// and seed, multiplexed output from protocol 23 on, the exclude list (only
// under the options that make the client send it), the file list with its id
// lists and io-error flag, the same sort and clean as the client, the choice
// of the destination, then the generator thread beside the receiver, and the
// closing integer from protocol 24 on.
//
// The words are matched against exactly what the client's argument builder
// produces; everything else is refused before a byte of protocol is spoken.
// Messages go to the client as message frames once output is multiplexed,
// before that (and never on standard output, which carries the protocol) to
// standard error.
#include "receiver/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "filelist/entry.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "protocol/option_table.h"
#include "protocol/transfer.h"
#include "receiver/deletion.h"
#include "receiver/generator.h"
#include "receiver/placement.h"
#include "receiver/receiver.h"
#include "receiver/session.h"
#include "receiver/session_log.h"
#include "receiver/stdio_relay.h"

namespace {

// Random, and never 0: a zero seed would leave the block sums unseeded.
int32_t fresh_seed() {
    std::random_device rd;
    int32_t seed;
    do {
        seed = static_cast<int32_t>(rd());
    } while (seed == 0);
    return seed;
}

// --- Message routing ------------------------------------------------------

// How long a message or the exit waits for output another thread holds.
constexpr int OUTPUT_WAIT_MS = 5000;

peer_session* active_session = nullptr;
// Read by the message sink on any thread; the exit path turns it off.
std::atomic<bool> output_multiplexed{false};
thread_local bool in_sink = false;

void write_locally(std::string_view text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

// Message frames once output is multiplexed, else standard error. A write
// failure inside a frame comes back here as a message: that one, and any
// message while another thread holds the output for too long (it may be stuck
// on a client that stopped reading), goes to standard error instead. Error
// lines also go to the session's log, when it has one.
bool peer_message_sink(int cls, std::string_view text) {
    if (cls == MSG_ERROR && !in_sink) {
        std::string_view shown = text;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
            shown.remove_suffix(1);
        session_log("%s", log_safe(std::string(shown)).c_str());
    }
    if (!output_multiplexed || in_sink || !active_session) {
        write_locally(text);
        return true;
    }
    in_sink = true;
    if (lock_output_within(*active_session, OUTPUT_WAIT_MS)) {
        if (!active_session->io.write_message_frame(cls == MSG_ERROR ? 1 : 2, text))
            write_locally(text);
        active_session->output_mutex.unlock();
    } else {
        write_locally(text);
    }
    in_sink = false;
    return true;
}

// How long a session ended by an error waits for its client to stop sending.
constexpr int CLIENT_LINGER_MS = 3000;
// ... but only while it keeps sending: a pause this long ends the wait.
constexpr int CLIENT_QUIET_MS = 250;

// Set while the generator thread runs (it may end the process itself).
std::atomic<bool> generator_running{false};

// A TCP connection closed with the client's data still unread is reset, and
// the reset can throw away our last frames (the error that ended the session)
// before the client has read them. So a session that ends while it still
// takes in the client's lists, on a socket, stops writing and reads, and
// drops, what the client still sends until it closes or the time is up.
// Later, with the generator running, the process ends at once as before: the
// client is reading then, and nothing else may touch the destination.
// On a pipe (also_pipes) there is no reset, but a client still writing
// when we go would end on the broken pipe before it reads our last frames.
void let_client_read_last_frames(int in_fd, int out_fd, bool also_pipes = false) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    const bool on_socket =
        getsockname(out_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        (address.ss_family == AF_INET || address.ss_family == AF_INET6);
    if (!on_socket && !also_pipes) return;
    if (on_socket) shutdown(out_fd, SHUT_WR);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CLIENT_LINGER_MS);
    char sink[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return;
        // A client that has gone quiet has nothing left to reset the
        // connection with: stop waiting for it.
        pollfd p = {in_fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, CLIENT_QUIET_MS)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t got = read(in_fd, sink, sizeof sink);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
    }
}

// Takes the output lock like lock_output_within, but reads and drops what
// the client sends meanwhile: the thread holding the lock may be stuck
// writing to a client that is itself stuck writing to us.
bool lock_output_draining_input(peer_session& s, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char sink[65536];
    while (!s.output_mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p = {s.in_fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            ssize_t got = read(s.in_fd, sink, sizeof sink);
            if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// At exit, output still owed to the client leaves under the output lock, so
// that it never cuts into a request the generator is writing.
void peer_exit_flush() {
    // The session returns with active_session cleared: set here, it ends early.
    const int early_in = active_session ? active_session->in_fd : -1;
    const int early_out = active_session ? active_session->out_fd : -1;
    // A session stopped by a full destination keeps the output to itself
    // from here to the end: the generator writes no more requests, so the
    // client only finishes what it is sending and then reads the reason.
    const bool write_stop = session_stopped_by_write_error();
    if (active_session) {
        if (write_stop ? lock_output_draining_input(*active_session, OUTPUT_WAIT_MS)
                       : lock_output_within(*active_session, OUTPUT_WAIT_MS)) {
            active_session->io.flush_output();
            if (!write_stop) active_session->output_mutex.unlock();
        }
    } else {
        flush_live_stream();
    }
    discard_unfinished_file();
    if (early_out >= 0 && (!generator_running || write_stop))
        let_client_read_last_frames(early_in, early_out, write_stop);
    // The output is shut down below: the exit line that follows goes to
    // standard error, which the remote shell passes on, instead of failing
    // as a write and turning the exit code into a stream error.
    output_multiplexed = false;
    drain_stdio_relay();
}

// --- The destination ------------------------------------------------------

// Components of a checked relative name ("." has none).
int name_depth(const std::string& name) {
    if (name == ".") return 0;
    return static_cast<int>(std::count(name.begin(), name.end(), '/')) + 1;
}

// Whether the list is a single plain file to be written under the
// destination's own name (a destination written with a trailing "/" is a
// directory, to be made).
bool renames_single_file(const file_list& list, const std::string& dest) {
    int single = -1;
    int live = 0;
    for (int i = 0; i < list.count; ++i) {
        if (!list.entries[i]->base_name()) continue;
        ++live;
        single = i;
    }
    const file_entry* only = live == 1 ? list.entries[single] : nullptr;
    return only && !S_ISDIR(only->mode) && !only->dir_name() && dest.back() != '/';
}

// In a daemon module: the module's directory, and under it the cleaned
// relative destination.
bool open_module_base(const server_options& options, std::string dest, dest_root* base,
                      std::string* target) {
    int err = 0;
    if (!dest_root::open(options.module_root, base, &err)) {
        msg_printf(MSG_ERROR, "cannot open module directory %s: %s\n", options.module_root.c_str(),
                   strerror(err));
        return false;
    }
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    while (dest.rfind("./", 0) == 0 && dest.size() > 2) dest.erase(0, 2);
    if (dest.empty() || dest == "/") dest = ".";
    if (const char* why = check_relative_name(dest)) {
        msg_printf(MSG_ERROR, "refusing destination \"%s\": %s\n", dest.c_str(), why);
        return false;
    }
    *target = dest;
    return true;
}

// Creates the missing directories of the user's own path.
bool make_destination_path(const std::string& dest) {
    std::string partial;
    for (size_t at = 0; at <= dest.size(); ++at) {
        if (at == dest.size() || (dest[at] == '/' && at > 0)) {
            partial = dest.substr(0, at);
            if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
                msg_syserr(MSG_ERROR, errno, "mkdir %s failed", partial.c_str());
                return false;
            }
        }
    }
    return true;
}

// Over a remote shell: the renamed file's directory (*target its name), or
// the destination directory itself (*target "."; *file_rename cleared when a
// single file goes into an existing directory and keeps its name).
bool open_plain_base(const std::string& dest, bool* file_rename, dest_root* base,
                     std::string* target) {
    int err = 0;
    struct stat st;
    bool is_dir = stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (*file_rename && !is_dir) {
        size_t slash = dest.find_last_of('/');
        std::string parent = slash == std::string::npos ? "." : dest.substr(0, slash);
        if (parent.empty()) parent = "/";
        *target = slash == std::string::npos ? dest : dest.substr(slash + 1);
        if (!dest_root::open(parent, base, &err)) {
            msg_printf(MSG_ERROR, "cannot open directory %s: %s\n", parent.c_str(), strerror(err));
            return false;
        }
        if (check_relative_name(*target)) {
            msg_printf(MSG_ERROR, "refusing destination \"%s\"\n", dest.c_str());
            return false;
        }
        return true;
    }
    *file_rename = false;
    if (!is_dir && !settings.dry_run && !make_destination_path(dest)) return false;
    if (!dest_root::open(dest, base, &err)) {
        if (!(settings.dry_run && err == ENOENT)) {
            msg_printf(MSG_ERROR, "cannot open destination %s: %s\n", dest.c_str(), strerror(err));
            return false;
        }
        // Nothing exists yet: every file would be new.
        *base = dest_root();
    }
    *target = ".";
    return true;
}

// The session's root under base: target itself in a module, unless a
// single file is renamed there (and target is not an existing directory).
bool choose_root(peer_session& s, dest_root base, const std::string& target, bool* file_rename,
                 bool in_module) {
    if (*file_rename && in_module) {
        unique_fd d = base.valid() ? base.open_dir(target, false) : unique_fd();
        if (d.valid()) {
            s.root = dest_root(std::move(d));
            s.root_depth = name_depth(target);
            *file_rename = false;
        } else {
            s.root = std::move(base);
        }
    } else if (!*file_rename && in_module) {
        s.root_depth = name_depth(target);
        unique_fd d = base.open_dir(target, !settings.dry_run);
        if (!d.valid() && !(settings.dry_run && errno == ENOENT)) {
            msg_syserr(MSG_ERROR, errno, "cannot open destination %s", target.c_str());
            return false;
        }
        s.root = dest_root(std::move(d));
    } else {
        s.root = std::move(base);
    }
    return true;
}

// The name of every entry under the root; a name that could leave it is
// refused and counted.
void fill_names(peer_session& s, bool file_rename, const std::string& target) {
    s.names.assign(s.list, file_rename, target);
    const size_t count = static_cast<size_t>(s.list->count);
    // A long list is checked in parts on several threads, each noting the
    // names it refuses; the refusals are then reported in list order.
    const unsigned parts = list_threads(count);
    std::vector<std::vector<size_t>> refused(parts);
    thread_pool pool(parts - 1);
    pool.run(parts, [&](unsigned part) {
        for (size_t i = count * part / parts; i < count * (part + 1) / parts; ++i)
            if (s.list->entries[i]->base_name() && check_relative_name(s.names[i]))
                refused[part].push_back(i);
    });
    for (const std::vector<size_t>& indexes : refused) {
        for (size_t i : indexes) {
            const std::string name = s.names[i];
            msg_printf(MSG_ERROR, "refusing file name \"%s\": %s\n", name.c_str(),
                       check_relative_name(name));
            ++s.failures;
            s.names.refuse(i);
        }
    }
}

// Opens (and when needed creates) the destination and fills the names under
// it. A single plain file whose destination is not a directory is written
// under the destination's own name.
bool open_destination(peer_session& s, const server_request& request,
                      const server_options& options) {
    const std::string& dest = request.destination;
    bool file_rename = renames_single_file(*s.list, dest);
    const bool in_module = !options.module_root.empty();
    dest_root base;
    std::string target;  // under base: the destination directory, or the renamed file
    if (in_module ? !open_module_base(options, dest, &base, &target)
                  : !open_plain_base(dest, &file_rename, &base, &target))
        return false;
    if (!choose_root(s, std::move(base), target, &file_rename, in_module)) return false;
    fill_names(s, file_rename, target);
    return true;
}

// --temp-dir and --compare-dest must exist; --backup-dir is made when
// missing. Nothing is made in a dry run, where a missing one is no error.
bool open_option_dirs(peer_session& s) {
    struct wanted {
        const char* option;
        const char* path;
        bool create;
        dest_root* out;
    };
    const wanted dirs[] = {
        {"--temp-dir", settings.temp_dir, false, &s.temp_root},
        {"--backup-dir", settings.backup ? settings.backup_dir : nullptr, true, &s.backup_root},
        {"--compare-dest", settings.compare_dest, false, &s.compare_root},
    };
    for (const wanted& w : dirs) {
        if (!w.path) continue;
        if (settings.dry_run && w.out != &s.compare_root) continue;
        if (!open_option_dir(s, w.option, w.path, s.confined, w.create && !settings.dry_run,
                             w.out) &&
            !settings.dry_run)
            return false;
    }
    return true;
}

}  // namespace

std::optional<server_request> parse_server_words(const std::vector<std::string>& words,
                                                 std::string* refusal) {
    size_t i = 0;
    if (i < words.size() && words[i] == "--server") ++i;
    std::optional<settings_record> options = parse_peer_option_words(words, &i, refusal);
    if (!options) return std::nullopt;
    if (i == words.size()) {
        *refusal = "missing \".\" before the destination";
        return std::nullopt;
    }
    ++i;  // the "."
    server_request request;
    request.options = *options;
    if (i < words.size()) request.destination = words[i++];
    if (i < words.size()) {
        *refusal = "more than one destination (\"" + words[i] + "\")";
        return std::nullopt;
    }
    if (request.destination.empty()) request.destination = ".";
    // Every backup name is the entry's name with the suffix: one that would
    // lead into another directory is refused before anything is written.
    const settings_record& o = request.options;
    if (o.backup && o.suffix) {
        if (const char* why = check_backup_suffix(o.suffix)) {
            *refusal = "refusing --suffix \"" + std::string(o.suffix) + "\": " + why;
            return std::nullopt;
        }
    }
    return request;
}

int refuse_started_session(int in_fd, int out_fd, int protocol, std::string_view reason) {
    set_msg_sink_hook(peer_message_sink);
    const std::string text(reason);
    // Before protocol 22 nothing the client reads after "@DORVAD: OK" can
    // carry text: the reason stays in the log, the client sees the close.
    if (protocol < 22) {
        session_log("%s", log_safe(text).c_str());
        return EXIT_USAGE;
    }
    peer_session s;
    s.in_fd = s.io.in_fd = in_fd;
    s.out_fd = s.io.out_fd = out_fd;
    s.io.configure(make_transfer(settings));
    s.protocol = protocol;
    s.io.peer_protocol = protocol;
    active_session = &s;
    // The same start as a session's, up to the first message frame.
    if (protocol == 22) s.io.start_output_multiplex();
    s.io.write_int32(fresh_seed());
    if (protocol >= 23) s.io.start_output_multiplex();
    output_multiplexed = true;
    msg_printf(MSG_ERROR, "%s\n", text.c_str());  // to the log as well
    s.io.flush_output();
    active_session = nullptr;
    output_multiplexed = false;
    let_client_read_last_frames(in_fd, out_fd);
    return EXIT_USAGE;
}

int run_server_session(int in_fd, int out_fd, const std::vector<std::string>& words,
                       const server_options& options) {
    set_msg_sink_hook(peer_message_sink);
    std::string refusal;
    std::optional<server_request> parsed = parse_server_words(words, &refusal);
    if (!parsed) {
        const std::string text = std::string(program_name) + ": " + refusal;
        if (options.daemon_greeting_done)
            return refuse_started_session(in_fd, out_fd, options.protocol, text);
        msg_printf(MSG_ERROR, "%s\n", text.c_str());
        return EXIT_USAGE;
    }
    const server_request& request = *parsed;
    // The one record the session's units read; only this entry writes it.
    settings = request.options;
    if (options.protocol < MIN_PROTOCOL_VERSION || options.protocol > MAX_PROTOCOL_VERSION) {
        msg_printf(MSG_ERROR, "%s: protocol version %d not supported (%d..%d)\n", program_name,
                   options.protocol, MIN_PROTOCOL_VERSION, MAX_PROTOCOL_VERSION);
        return EXIT_USAGE;
    }

    // What the client's words ask for, with what only this end knows.
    transfer t = make_transfer(settings);
    t.protocol = options.protocol;
    t.checksum_seed = options.checksum_seed;

    peer_session s;
    s.in_fd = s.io.in_fd = in_fd;
    s.out_fd = s.io.out_fd = out_fd;
    s.io.configure(t);
    // The idle limit counts from now: a client that never says a word is
    // dropped after --timeout seconds like one that falls silent later.
    s.io.start_io_clock();
    s.io.limit_first_read(options.first_read_seconds);
    // Every read of the client's stream goes through the stream layer from
    // here on: let it take the stream in large receives, not one system
    // call per value.
    s.io.set_read_ahead();
    s.umask_bits = umask(0);
    umask(s.umask_bits);
    active_session = &s;

    // Version: the client writes first; both then speak the lower version.
    int32_t ours = t.protocol;
    if (options.daemon_greeting_done) {
        // The daemon's greeting settled the version: ours is the lower one.
        s.io.peer_protocol = ours;
    } else {
        int32_t theirs = s.io.read_int32();
        s.io.write_int32(ours);
        if (theirs < MIN_PROTOCOL_VERSION) {
            msg_printf(MSG_ERROR, "protocol version mismatch - is your shell clean?\n");
            fatal(EXIT_PROTOCOL_VERSION, "compat", __LINE__);
        }
        s.io.peer_protocol = std::min(theirs, ours);
    }
    s.protocol = s.io.peer_protocol;
    // Protocol 22 through the daemon frames everything from the seed on;
    // otherwise framing starts after the seed from protocol 23 on.
    const bool framed_from_start = s.protocol == 22 && options.daemon_greeting_done;
    if (framed_from_start) {
        s.io.start_output_multiplex();
        output_multiplexed = true;
    }
    if (s.protocol >= 12) {
        s.io.sum_seed = t.checksum_seed ? *t.checksum_seed : fresh_seed();
        s.io.write_int32(s.io.sum_seed);
    }
    s.io.block_sum_length = sum_length_for(s.protocol, 0);
    if (s.protocol >= 23) {
        s.io.start_output_multiplex();
        output_multiplexed = true;
    }
    set_exit_flush_hook(peer_exit_flush);

    if (settings.delete_mode && !settings.delete_excluded)
        receive_excludes(s.io, &s.excludes, RECEIVED_EXCLUDE_LIMITS, settings.verbose);
    file_list_limits limits = RECEIVED_LIST_LIMITS;
    if (options.policy.max_entries > 0 && options.policy.max_entries < limits.max_entries) {
        limits.max_entries = options.policy.max_entries;
        limits.entries_setting = "max entries of this module";
    }
    // The connection's entry codec, with the fields the client's words asked for.
    entry_codec codec(entry_fields_of(t));
    s.list = receive_file_list(s.io, codec, &s.client_io_error, limits, settings.verbose);
    s.requests.assign(static_cast<size_t>(s.list->count), file_request{});

    s.confined = !options.module_root.empty();
    s.policy = options.policy;
    if (!open_destination(s, request, options) || !open_option_dirs(s)) {
        // The client is still waiting for requests: end both phases cleanly
        // so it finishes with our error frame and our exit status.
        for (int phase = 0; phase < phase_count(s.protocol); ++phase) s.io.write_int32(-1);
        for (int phase = 0; phase < phase_count(s.protocol); ++phase) s.io.read_int32();
        if (s.protocol >= 24) s.io.write_int32(0);
        s.io.flush_output();
        active_session = nullptr;
        output_multiplexed = false;
        free_file_list(s.list);
        return EXIT_FILE_SELECTION;
    }

    if (!settings.delete_after) delete_extraneous(s);
    // From here the generator thread owns the output and flushes it itself.
    s.io.flush_output();
    s.io.flush_before_read = false;
    generator_running = true;
    std::thread gen([&s] { run_generator(s); });
    run_receiver(s);
    gen.join();
    generator_running = false;
    if (settings.delete_after) delete_extraneous(s);
    if (!settings.dry_run) finish_directories(s);

    if (s.protocol >= 24) {
        std::lock_guard<std::recursive_mutex> out(s.output_mutex);
        s.io.write_int32(0);
    }
    s.io.flush_output();
    s.io.flush_before_read = true;
    active_session = nullptr;
    output_multiplexed = false;
    free_file_list(s.list);
    return (s.failures > 0 || error_reported) ? EXIT_PARTIAL_TRANSFER : EXIT_OK;
}
