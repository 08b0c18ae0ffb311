// Names from the client are never handed to path-based calls. A checked
// name is split at "/" and walked with openat(O_DIRECTORY | O_NOFOLLOW) from
// the destination's descriptor, so a symbolic link anywhere on the way (one
// that existed before the run, or one a local user slips in meanwhile) makes
// the open fail instead of leading elsewhere. Leaves are then handled with
// the *at calls relative to their directory's descriptor.
#include "peer/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

const char* check_relative_name(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.front() == '/') return "absolute name";
    if (name == ".") return nullptr;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                : slash - start);
        if (part.empty()) return "empty path component";
        if (part == "..") return "\"..\" component";
        if (part == ".") return "\".\" component";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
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
unique_fd step_into(int dir, const std::string& part, bool create, mode_t dir_mode) {
    int fd = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dir, part.c_str(), dir_mode) != 0 && errno != EEXIST) return unique_fd();
        fd = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return unique_fd(fd);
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
    unique_fd cur(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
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

int dir_walker::parent(std::string_view name, std::string* leaf, bool create,
                       mode_t dir_mode) {
    if (check_relative_name(name)) {
        errno = EINVAL;
        return -1;
    }
    if (!root_->valid()) {
        errno = ENOENT;
        return -1;
    }
    if (name == ".") {
        *leaf = ".";
        return root_->fd();
    }
    deep_.reset();
    int cur = root_->fd();
    size_t level = 0;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            leaf->assign(name.data() + start, name.size() - start);
            return cur;
        }
        std::string_view part = name.substr(start, slash - start);
        if (level < levels_.size() && levels_[level].first == part) {
            cur = levels_[level].second.get();
        } else {
            // Whatever was held from here down belongs to another path.
            if (level < levels_.size()) levels_.resize(level);
            unique_fd next = step_into(cur, std::string(part), create, dir_mode);
            if (!next.valid()) return -1;
            if (level < MAX_LEVELS) {
                levels_.emplace_back(std::string(part), std::move(next));
                cur = levels_.back().second.get();
            } else {
                // next was opened from cur (possibly deep_ itself) already.
                deep_ = std::move(next);
                cur = deep_.get();
            }
        }
        ++level;
        start = slash + 1;
    }
}

unique_fd dir_walker::open_dir(std::string_view name, bool create, mode_t dir_mode) {
    std::string leaf;
    int dir = parent(name, &leaf, create, dir_mode);
    if (dir < 0) return unique_fd();
    if (leaf == ".") return unique_fd(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    return step_into(dir, leaf, create, dir_mode);
}

void dir_walker::forget() {
    levels_.clear();
    deep_.reset();
}

int stat_leaf(int dir, const std::string& leaf, struct stat* st) {
    return fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

unique_fd open_leaf_for_reading(int dir, const std::string& leaf) {
    return unique_fd(openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

unique_fd create_temp_file(int dir, const std::string& leaf, std::string* temp_name) {
    static thread_local std::mt19937 gen{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Keep the temporary name within NAME_MAX: long leaves are shortened.
    std::string base = leaf.size() > 200 ? leaf.substr(0, 200) : leaf;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + base + ".";
        for (int i = 0; i < 6; ++i) name += letters[gen() % (sizeof letters - 1)];
        int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd >= 0) {
            *temp_name = name;
            return unique_fd(fd);
        }
        if (errno != EEXIST) return unique_fd();
    }
    errno = EEXIST;
    return unique_fd();
}
