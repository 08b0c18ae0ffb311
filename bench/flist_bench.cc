// Building and encoding the file list of a generated tree of 100,000 files,
// next to `find TREE -printf ''` (walk and stat only) on the same tree in the
// same run. Reported per entry: wall time of both, their ratio, the heap our
// list keeps, and find's peak resident size.
//
// The tree lives under $TMPDIR (or /tmp) and is made once per run; the list
// goes through a real socketpair whose far end a thread drains, as a peer
// would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/util.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "transport/platform.h"

extern char** environ;

namespace {

constexpr int TREE_DIRS = 400;
constexpr int FILES_PER_DIR = 250;  // 100,000 files, plus the directories

struct tree {
    std::string root;
    tree() {
        const char* base = getenv("TMPDIR");
        std::string templ =
            std::string(base && *base ? base : "/tmp") + "/dorva-flist-bench-XXXXXX";
        if (!mkdtemp(templ.data())) abort();
        root = templ;
        for (int d = 0; d < TREE_DIRS; ++d) {
            std::string dir = root + "/group" + std::to_string(d % 20) + "/dir" + std::to_string(d);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < FILES_PER_DIR; ++f) {
                std::string path = dir + "/file-" + std::to_string(f) + ".dat";
                FILE* fp = fopen(path.c_str(), "w");
                if (!fp) abort();
                fputs("x", fp);
                fclose(fp);
            }
        }
    }
    ~tree() { std::filesystem::remove_all(root); }
};

tree& the_tree() {
    static tree t;
    return t;
}

// Runs find over the tree with a -printf format, its output thrown away. The
// empty format only walks; "%s" makes find query the status of every entry,
// as the list builder does. find runs under /usr/bin/time, which reports its
// peak resident size (kilobytes) on the pipe we read: a child spawned by this
// large process directly would inherit our high-water mark.
long run_find(const std::string& root, const char* format) {
    std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "find", root, "-printf", format};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) abort();
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
    return strtol(text.c_str(), nullptr, 10);
}

// Builds and sends the list of the tree.
file_list* build_list(const std::string& root) {
    int fds[2];
    if (platform_socketpair(fds) != 0) abort();
    std::thread drain([fd = fds[1]] {
        char buf[65536];
        while (socket_recv(fd, buf) > 0) {
        }
    });
    std::string arg = root;
    char* argv[] = {arg.data()};
    entry_codec codec;
    const list_options options{.recursive = true};
    file_list* list = [&] {
        stream io(fds[0], fds[0]);
        io.peer_protocol = 26;
        return send_file_list(io, codec, options, exclude_list{}, 1, argv);
    }();
    platform_close(fds[0]);
    drain.join();
    platform_close(fds[1]);
    return list;
}

void BM_flist_build_vs_find(benchmark::State& state) {
    tree& t = the_tree();
    push_dir(nullptr, 0);
    double walk_seconds = 0, stat_seconds = 0, flist_seconds = 0;
    long find_peak_kb = 0;
    size_t heap_bytes = 0;
    int entries = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        run_find(t.root, "");
        auto t1 = std::chrono::steady_clock::now();
        find_peak_kb = run_find(t.root, "%s");
        auto t2 = std::chrono::steady_clock::now();
        size_t heap_before = mallinfo2().uordblks;
        file_list* list = build_list(t.root);
        auto t3 = std::chrono::steady_clock::now();
        heap_bytes = mallinfo2().uordblks - heap_before;
        entries = list->count;
        free_file_list(list);
        walk_seconds += std::chrono::duration<double>(t1 - t0).count();
        stat_seconds += std::chrono::duration<double>(t2 - t1).count();
        flist_seconds += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
    }
    double n = static_cast<double>(entries) * static_cast<double>(state.iterations());
    state.counters["entries"] = entries;
    state.counters["flist_ns_per_entry"] = flist_seconds * 1e9 / n;
    state.counters["find_walk_ns_per_entry"] = walk_seconds * 1e9 / n;
    state.counters["find_stat_ns_per_entry"] = stat_seconds * 1e9 / n;
    state.counters["ratio_vs_find_walk"] = flist_seconds / walk_seconds;
    state.counters["ratio_vs_find_stat"] = flist_seconds / stat_seconds;
    state.counters["flist_heap_bytes_per_entry"] = static_cast<double>(heap_bytes) / entries;
    state.counters["find_peak_rss_bytes_per_entry"] =
        static_cast<double>(find_peak_kb) * 1024 / entries;
}
BENCHMARK(BM_flist_build_vs_find)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
