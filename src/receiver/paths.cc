// Names from the client are never handed to path-based calls. A checked
// name is split at "/" and walked with openat(O_DIRECTORY | O_NOFOLLOW) from
// the destination's descriptor, so a symbolic link anywhere on the way (one
// that existed before the run, or one a local user slips in meanwhile) makes
// the open fail instead of leading elsewhere. Leaves are then handled with
// the *at calls relative to their directory's descriptor.
#include "receiver/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

const char* check_relative_name(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.front() == '/') return "absolute name";
    if (name == ".") return nullptr;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty()) return "empty path component";
        if (part == "..") return "\"..\" component";
        if (part == ".") return "\".\" component";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return nullptr;
}

const char* check_name_component(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.find('/') != std::string_view::npos) return "name contains \"/\"";
    if (name == "." || name == "..") return "name is \".\" or \"..\"";
    return nullptr;
}

bool dest_root::open(const std::string& path, dest_root* out, int* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    *out = dest_root(unique_fd(fd));
    return true;
}

namespace {

// One step down from dir into the directory part; creates it when asked.
// Fails at once at the descriptor limit.
unique_fd step_once(int dir, const std::string& part, bool create, mode_t dir_mode) {
    int fd = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dir, part.c_str(), dir_mode) != 0 && errno != EEXIST) return unique_fd();
        fd = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return unique_fd(fd);
}

// The same, waiting at the descriptor limit.
unique_fd step_into(int dir, const std::string& part, bool create, mode_t dir_mode) {
    return unique_fd(
        open_when_free([&] { return step_once(dir, part, create, dir_mode).release(); }));
}

int duplicate(int fd) {
    return open_when_free([fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

}  // namespace

unique_fd dest_root::open_parent(std::string_view name, std::string* leaf, bool create,
                                 mode_t dir_mode) const {
    if (check_relative_name(name)) {
        errno = EINVAL;
        return unique_fd();
    }
    // No root (a dry run into a destination that does not exist yet): every
    // name under it is missing.
    if (!dir_.valid()) {
        errno = ENOENT;
        return unique_fd();
    }
    unique_fd cur(duplicate(dir_.get()));
    if (!cur.valid()) return cur;
    if (name == ".") {
        *leaf = ".";
        return cur;
    }
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            leaf->assign(name.data() + start, name.size() - start);
            return cur;
        }
        std::string part(name.data() + start, slash - start);
        unique_fd next = step_into(cur.get(), part, create, dir_mode);
        if (!next.valid()) return next;
        cur = std::move(next);
        start = slash + 1;
    }
}

unique_fd dest_root::open_dir(std::string_view name, bool create, mode_t dir_mode) const {
    std::string leaf;
    unique_fd parent = open_parent(name, &leaf, create, dir_mode);
    if (!parent.valid() || leaf == ".") return parent;
    return step_into(parent.get(), leaf, create, dir_mode);
}

int dir_walker::parent(std::string_view name, std::string* leaf, bool create, mode_t dir_mode) {
    if (check_relative_name(name)) {
        errno = EINVAL;
        return -1;
    }
    if (!root_->valid()) {
        errno = ENOENT;
        return -1;
    }
    const size_t last = name.rfind('/');
    if (name == "." || last == std::string_view::npos) {
        if (name == ".")
            *leaf = ".";
        else
            leaf->assign(name);
        return root_->fd();
    }
    const int cur = reach(name.substr(0, last), create, dir_mode);
    if (cur < 0) return -1;
    leaf->assign(name.substr(last + 1));
    return cur;
}

int dir_walker::dir(std::string_view name, bool create, mode_t dir_mode) {
    if (check_relative_name(name)) {
        errno = EINVAL;
        return -1;
    }
    if (!root_->valid()) {
        errno = ENOENT;
        return -1;
    }
    return name == "." ? root_->fd() : reach(name, create, dir_mode);
}

int dir_walker::reach(std::string_view dir, bool create, mode_t dir_mode) {
    if (cached_dir* c = find(dir)) {
        c->used = ++clock_;
        return c->fd.get();
    }
    // From the deepest directory on the way that is still held (or the
    // root), one step at a time, holding each directory reached.
    int cur = root_->fd();
    size_t start = 0;
    for (size_t cut = dir.rfind('/'); cut != std::string_view::npos && cut > 0;
         cut = dir.rfind('/', cut - 1)) {
        if (cached_dir* above = find(dir.substr(0, cut))) {
            above->used = ++clock_;
            cur = above->fd.get();
            start = cut + 1;
            break;
        }
    }
    while (true) {
        const size_t end = std::min(dir.find('/', start), dir.size());
        unique_fd next = step(cur, std::string(dir.substr(start, end - start)), create, dir_mode);
        if (!next.valid()) return -1;
        cur = remember(dir.substr(0, end), std::move(next));
        if (end == dir.size()) return cur;
        start = end + 1;
    }
}

unique_fd dir_walker::open_dir(std::string_view name, bool create, mode_t dir_mode) {
    std::string leaf;
    int dir = parent(name, &leaf, create, dir_mode);
    if (dir < 0) return unique_fd();
    if (leaf == ".") return unique_fd(duplicate(dir));
    return step(dir, leaf, create, dir_mode);
}

void dir_walker::forget() {
    cache_.clear();
}

dir_walker::cached_dir* dir_walker::find(std::string_view path) {
    for (cached_dir& c : cache_)
        if (c.path == path) return &c;
    return nullptr;
}

int dir_walker::remember(std::string_view path, unique_fd fd) {
    const int held = fd.get();
    if (cache_.size() < CACHED_DIRS) {
        cache_.push_back(cached_dir{std::string(path), std::move(fd), ++clock_});
        return held;
    }
    // The directory stepped from was used last of all, so it stays.
    cached_dir* oldest = &cache_.front();
    for (cached_dir& c : cache_)
        if (c.used < oldest->used) oldest = &c;
    oldest->path.assign(path);
    oldest->fd = std::move(fd);
    oldest->used = ++clock_;
    return held;
}

unique_fd dir_walker::step(int dir, const std::string& part, bool create, mode_t dir_mode) {
    int waited_ms = 0;
    while (true) {
        unique_fd next = step_once(dir, part, create, dir_mode);
        if (next.valid() || !out_of_descriptors(errno)) return next;
        if (!let_go_of_one(dir) && !wait_for_descriptor(&waited_ms)) return next;
    }
}

bool dir_walker::let_go_of_one(int keep) {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->fd.get() != keep && (oldest == cache_.end() || it->used < oldest->used))
            oldest = it;
    if (oldest == cache_.end()) return false;
    const int saved = errno;
    cache_.erase(oldest);
    errno = saved;
    return true;
}

bool wait_for_descriptor(int* waited_ms) {
    if (*waited_ms >= DESCRIPTOR_WAIT_MS) return false;
    const int saved = errno;
    // Short at first: another thread usually closes one within moments.
    const int ms = std::clamp(*waited_ms / 4, 1, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    *waited_ms += ms;
    errno = saved;
    return true;
}

int stat_leaf(int dir, const std::string& leaf, struct stat* st) {
    return fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

unique_fd open_leaf_for_reading(int dir, const std::string& leaf) {
    unique_fd fd(open_when_free([&] {
        return openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat st;
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

unique_fd open_leaf_for_attributes(int dir, const std::string& leaf) {
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open_when_free([&] { return openat(dir, leaf.c_str(), O_RDONLY | flags); });
    if (fd < 0 && errno == EACCES)
        fd = open_when_free([&] { return openat(dir, leaf.c_str(), O_WRONLY | flags); });
    return unique_fd(fd);
}

unique_fd create_temp_file(int dir, const std::string& leaf, std::string* temp_name) {
    // The name is made from leaf: a leaf of one component keeps it in dir.
    if (check_name_component(leaf)) {
        errno = EINVAL;
        return unique_fd();
    }
    static thread_local std::mt19937 gen{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Keep the temporary name within NAME_MAX: long leaves are shortened.
    std::string base = leaf.size() > 200 ? leaf.substr(0, 200) : leaf;
    const std::string& tag = temp_owner_tag();
    const std::string owner =
        tag.empty() ? std::string() : "." + std::to_string(getpid()) + "-" + tag;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + base + ".";
        for (int i = 0; i < 6; ++i) name += letters[gen() % (sizeof letters - 1)];
        name += owner;
        int fd = open_when_free([&] {
            return openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        });
        if (fd >= 0) {
            *temp_name = name;
            return unique_fd(fd);
        }
        if (errno != EEXIST) return unique_fd();
    }
    errno = EEXIST;
    return unique_fd();
}

namespace {

std::string read_first_line(const char* path) {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return "";
    char buf[128];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string line(buf, static_cast<size_t>(n));
    return line.substr(0, line.find('\n'));
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether /proc shows the processes of our own pid namespace (a chroot may
// have none, or another namespace's): then /proc/self is our own id.
bool proc_is_ours() {
    char self[32];
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    return n > 0 && std::string(self, static_cast<size_t>(n)) == std::to_string(getpid());
}

// Whether process pid has ended: kill(2) no longer finds it, or /proc
// (where it is our namespace's) shows it as a zombie nobody has reaped yet.
// EPERM means it lives, as another user.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    if (!proc_is_ours()) return false;
    const std::string stat = read_first_line(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace

const std::string& temp_owner_tag() {
    static const std::string tag = [] {
        const std::string boot = read_first_line("/proc/sys/kernel/random/boot_id");
        char ns[64];
        ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
        if (boot.empty() || n <= 0) return std::string();
        // FNV-1a over both: short, and the same in every process that sees
        // the same processes.
        uint32_t h = 2166136261u;
        for (char c : boot + "/" + std::string(ns, static_cast<size_t>(n))) {
            h ^= static_cast<unsigned char>(c);
            h *= 16777619u;
        }
        char hex[9];
        snprintf(hex, sizeof hex, "%08x", h);
        return std::string(hex);
    }();
    return tag;
}

pid_t temp_name_owner(std::string_view name, std::string_view tag) {
    // "." LEAF "." 6 letters "." PID "-" TAG, read from the end.
    if (tag.empty() || name.size() < 1 + 1 + 1 + 6 + 1 + 1 + 1 + tag.size() || name[0] != '.')
        return 0;
    if (name.substr(name.size() - tag.size()) != tag) return 0;
    std::string_view rest = name.substr(0, name.size() - tag.size());
    if (rest.back() != '-') return 0;
    rest.remove_suffix(1);
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return 0;
    std::string_view digits = rest.substr(dot + 1);
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return 0;
    int64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    if (pid > INT32_MAX) return 0;
    rest = rest.substr(0, dot);
    if (rest.size() < 1 + 1 + 1 + 6 || rest[rest.size() - 7] != '.') return 0;
    for (char c : rest.substr(rest.size() - 6))
        if (!is_letter_or_digit(c)) return 0;
    return static_cast<pid_t>(pid);
}

namespace {

// Calls take(name) for every name in directory dir, read from its start
// (wherever dir was left), and leaves dir at its start again. False when it
// cannot be read.
template <class Take>
bool for_each_name(int dir, Take&& take) {
#ifdef __linux__
    // Straight from dir's own descriptor, in large pieces: one read for a
    // directory of a thousand names and one more that finds its end, no
    // second descriptor and no allocation per directory.
    thread_local std::vector<char> buf(64 << 10);
    if (lseek(dir, 0, SEEK_SET) != 0) return false;
    ssize_t got;
    while ((got = getdents64(dir, buf.data(), buf.size())) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* ent = reinterpret_cast<const dirent64*>(buf.data() + at);
            take(ent->d_name);
            at += ent->d_reclen;
        }
    }
    // Others read dir through duplicates, which share its position.
    lseek(dir, 0, SEEK_SET);
    return got == 0;
#else
    // A description of its own: a duplicate would share (and move) the
    // reading position of dir.
    int copy = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return false;
    }
    while (dirent* ent = readdir(d)) take(ent->d_name);
    closedir(d);
    return true;
#endif
}

}  // namespace

int remove_abandoned_temps(int dir, std::vector<std::string>* removed) {
    const std::string& tag = temp_owner_tag();
    if (tag.empty()) return 0;
    std::vector<std::string> gone;
    const bool listed = for_each_name(dir, [&](const char* name) {
        // Almost every name fails at its first byte or its last few.
        if (name[0] != '.') return;
        const pid_t pid = temp_name_owner(name, tag);
        if (pid <= 0 || pid == getpid() || !process_gone(pid)) return;
        gone.emplace_back(name);
    });
    if (!listed) return 0;
    int count = 0;
    for (const std::string& name : gone) {
        struct stat st;
        if (stat_leaf(dir, name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (unlinkat(dir, name.c_str(), 0) != 0) continue;
        ++count;
        if (removed) removed->push_back(name);
    }
    return count;
}

std::string shown_temp_name(std::string_view name) {
    const std::string& tag = temp_owner_tag();
    if (temp_name_owner(name, tag) <= 0) return std::string(name);
    // "." LEAF "." 6 letters, without "." PID "-" TAG.
    const std::string_view rest = name.substr(0, name.size() - tag.size() - 1);
    return std::string(rest.substr(0, rest.rfind('.')));
}
