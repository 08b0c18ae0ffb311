// One file entry on the wire is a flag byte followed by only what differs
// from the previous entry: the name as a shared-prefix length and suffix, and
// the fields whose repeat bits are clear. Encoder and decoder each keep that
// previous entry in an entry_wire_state of the connection's entry_codec, so
// that any number of them can run side by side in one process. The
// decoder trusts nothing: every length is checked against the path limit
// (MAX_PATH_CHARS) before a byte is stored, and a malformed entry ends the session.
// Sorting compares full paths without building them, since a list of many
// thousand entries is compared millions of times.
//
// An entry is kept as small as its use allows, since a list may hold
// millions: the fixed fields in a record of 32 bytes, the base name right
// after it in the string area, and the parts most entries lack (a device
// number, a checksum, a link target) after the name only where present.
// Entries of one directory point to one shared entry_dir for both their
// directory names.
#include "filelist/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/thread_pool.h"
#include "protocol/compat.h"
#include "protocol/idlist.h"
#include "protocol/io.h"
#include "protocol/transfer.h"

namespace {

constexpr int STRING_AREA_DEFAULT = 32768;
// Lists of this many entries or more are worked on with up to
// MAX_LIST_THREADS threads.
constexpr size_t PARALLEL_FROM = 32768;
constexpr unsigned MAX_LIST_THREADS = 8;
static_assert(sizeof(file_entry) <= 32, "file_entry grew");
// The block-device type of the platform the protocol was first written for;
// accepted from the wire beside this platform's own value.
constexpr unsigned FOREIGN_BLOCK_DEVICE_TYPE = 0x3000;

bool is_device_mode(unsigned mode) {
    unsigned type = mode & S_IFMT;
    return type == S_IFCHR || type == S_IFBLK || type == S_IFIFO ||
           type == FOREIGN_BLOCK_DEVICE_TYPE;
}

bool is_known_type(unsigned mode) {
    unsigned type = mode & S_IFMT;
    return type == S_IFDIR || type == S_IFREG || type == S_IFLNK || type == S_IFSOCK ||
           is_device_mode(mode);
}

[[noreturn]] void bad_entry(const entry_wire_state& st, const char* what, long long value) {
    msg_printf(MSG_ERROR, "invalid file list entry after %s: %s (%lld)\n",
               st.last_name[0] ? st.last_name : "the start", what, value);
    fatal(EXIT_STREAM_DATA, "flist", __LINE__);
}

// Compares the full paths of two entries, "dir/base" or "base", byte by byte
// as unsigned values, without composing them.
int compare_paths(const file_entry* a, const file_entry* b) {
    const char* da = a->dir_name();
    const char* db = b->dir_name();
    const char* pa[3] = {da ? da : "", da ? "/" : "", a->base_name()};
    const char* pb[3] = {db ? db : "", db ? "/" : "", b->base_name()};
    int ia = 0, ib = 0;
    const char* sa = pa[0];
    const char* sb = pb[0];
    for (;;) {
        while (!*sa && ia < 2) sa = pa[++ia];
        while (!*sb && ib < 2) sb = pb[++ib];
        unsigned char ca = static_cast<unsigned char>(*sa);
        unsigned char cb = static_cast<unsigned char>(*sb);
        if (ca != cb || ca == 0) return static_cast<int>(ca) - static_cast<int>(cb);
        ++sa;
        ++sb;
    }
}

// A symbolic link's target: its length as an integer, then its bytes.
void send_link_target(const file_entry* entry, stream& io) {
    const char* target = entry->link_target() ? entry->link_target() : "";
    const int len = static_cast<int>(strnlen(target, MAX_PATH_CHARS));
    io.write_int32(len);
    io.write_bytes({target, static_cast<size_t>(len)});
}

// Reads a link target into target (PATH_BUFFER_SIZE bytes); its length.
int receive_link_target(const entry_wire_state& st, stream& io, char* target) {
    const int32_t len = io.read_int32();
    if (len < 1 || len > MAX_PATH_CHARS) bad_entry(st, "link target length out of range", len);
    io.read_bytes({target, static_cast<size_t>(len)});
    target[len] = '\0';
    if (memchr(target, '\0', static_cast<size_t>(len)))
        bad_entry(st, "NUL byte in a link target", len);
    return len;
}

// The shared directory record for dir_name: the previous entry's when it
// names the same directory in the same area, else a new one.
const entry_dir* shared_dir(entry_wire_state& st, string_area* strings, std::string_view dir_name) {
    if (st.last_dir && st.last_dir_area == strings && st.last_dir->dir_name &&
        dir_name == st.last_dir->dir_name)
        return st.last_dir;
    st.last_dir = new_entry_dir(strings, dir_name, nullptr);
    st.last_dir_area = strings;
    return st.last_dir;
}

}  // namespace

uint64_t file_entry::rdev() const {
    if (!(parts & ENTRY_RDEV)) return 0;
    uint64_t value;
    memcpy(&value, after_name(), sizeof value);
    return value;
}

const char* file_entry::checksum() const {
    if (!(parts & ENTRY_CHECKSUM)) return nullptr;
    return after_name() + (parts & ENTRY_RDEV ? sizeof(uint64_t) : 0);
}

const char* file_entry::link_target() const {
    if (!(parts & ENTRY_LINK_TARGET)) return nullptr;
    return after_name() + (parts & ENTRY_RDEV ? sizeof(uint64_t) : 0) +
           (parts & ENTRY_CHECKSUM ? ENTRY_CHECKSUM_LENGTH : 0);
}

const char* file_entry::after_name() const {
    const char* name = base_name();
    return name + strlen(name) + 1;
}

std::unique_ptr<string_area> string_area_new(int size) {
    auto area = std::make_unique<string_area>();
    area->chunk_size = size > 0 ? size : STRING_AREA_DEFAULT;
    return area;
}

char* string_area_alloc(string_area* area, int n, int align) {
    const auto mask = static_cast<uintptr_t>(align - 1);
    auto start = [&] {
        return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(area->current) + mask) & ~mask);
    };
    char* p = area->current ? start() : nullptr;
    if (!p || p + n > area->end) {
        const size_t size = static_cast<size_t>(std::max(n + align - 1, area->chunk_size));
        std::unique_ptr<char[]> owned(new (std::nothrow) char[size]);
        char* chunk = owned.get();
        if (!chunk) fail_out_of_memory("string_area_new buffer");
        try {
            area->chunks.push_back(std::move(owned));
        } catch (const std::bad_alloc&) {
            fail_out_of_memory("string_area_new");
        }
        area->current = chunk;
        area->end = chunk + size;
        p = start();
    }
    area->current = p + n;
    return p;
}

char* string_area_copy(string_area* area, std::string_view text) {
    char* p = string_area_alloc(area, static_cast<int>(text.size()) + 1);
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

file_entry* new_file_entry(string_area* strings, const file_entry& fields,
                           const entry_strings& more) {
    const bool has_rdev = more.rdev != 0;
    const bool has_target = !more.link_target.empty();
    const size_t bytes = sizeof(file_entry) + more.base_name.size() + 1 +
                         (has_rdev ? sizeof(uint64_t) : 0) +
                         (more.checksum ? ENTRY_CHECKSUM_LENGTH : 0) +
                         (has_target ? more.link_target.size() + 1 : 0);
    char* at = string_area_alloc(strings, static_cast<int>(bytes), alignof(file_entry));
    auto* entry = new (at) file_entry(fields);
    entry->parts = ENTRY_NAMED;
    at += sizeof(file_entry);
    memcpy(at, more.base_name.data(), more.base_name.size());
    at += more.base_name.size();
    *at++ = '\0';
    if (has_rdev) {
        entry->parts |= ENTRY_RDEV;
        memcpy(at, &more.rdev, sizeof more.rdev);
        at += sizeof more.rdev;
    }
    if (more.checksum) {
        entry->parts |= ENTRY_CHECKSUM;
        memset(at, 0, ENTRY_CHECKSUM_LENGTH);
        at += ENTRY_CHECKSUM_LENGTH;
    }
    if (has_target) {
        entry->parts |= ENTRY_LINK_TARGET;
        memcpy(at, more.link_target.data(), more.link_target.size());
        at[more.link_target.size()] = '\0';
    }
    return entry;
}

const entry_dir* new_entry_dir(string_area* strings, std::string_view dir_name,
                               const char* root_dir) {
    char* at = string_area_alloc(strings, sizeof(entry_dir), alignof(entry_dir));
    const char* name = dir_name.data() ? string_area_copy(strings, dir_name) : nullptr;
    return new (at) entry_dir{name, root_dir};
}

const char* entry_path(const file_entry* entry) {
    static char buffers[10][PATH_BUFFER_SIZE];
    static int next = 0;
    if (!entry || !entry->base_name()) return nullptr;
    char* buf = buffers[next];
    next = (next + 1) % 10;
    // "dir/base" or "base", cut to the buffer as formatting would.
    size_t at = 0;
    auto append = [&](const char* part) {
        const size_t n = std::min(strlen(part), static_cast<size_t>(PATH_BUFFER_SIZE) - 1 - at);
        memcpy(buf + at, part, n);
        at += n;
    };
    if (entry->dir_name()) {
        append(entry->dir_name());
        append("/");
    }
    append(entry->base_name());
    buf[at] = '\0';
    return buf;
}

entry_fields entry_fields_of(const transfer& t) {
    return {.owner = t.ids.owner,
            .group = t.ids.group,
            .devices = t.devices,
            .links = t.links,
            .checksum = t.checksum};
}

void send_file_entry(entry_codec& codec, const file_entry* entry, stream& io, int base_flags) {
    if (!entry) {
        io.write_u8(0);
        return;
    }
    const entry_fields& fields = codec.fields;
    entry_wire_state& st = codec.sent;
    io.write_phase = "send_file_entry";

    const char* name = entry_path(entry);
    int flags = base_flags;
    if (entry->mode == st.mode) flags |= MODE_REPEATED;
    const uint64_t rdev = entry->rdev();
    if (rdev == st.rdev) flags |= RDEV_REPEATED;
    if (entry->uid == st.uid) flags |= UID_REPEATED;
    if (entry->gid == st.gid) flags |= GID_REPEATED;
    if (entry->mtime == st.mtime) flags |= MTIME_REPEATED;

    int l1 = 0;
    while (l1 < 255 && name[l1] && name[l1] == st.last_name[l1]) ++l1;
    int l2 = static_cast<int>(strlen(name + l1));
    if (l1 > 0) flags |= NAME_PREFIX;
    if (l2 > 255) flags |= NAME_LENGTH_INT;
    if (flags == 0 && !S_ISDIR(entry->mode)) flags |= TOP_ENTRY;
    if (flags == 0) flags |= NAME_LENGTH_INT;

    io.write_u8(static_cast<uint8_t>(flags));
    if (flags & NAME_PREFIX) io.write_u8(static_cast<uint8_t>(l1));
    if (flags & NAME_LENGTH_INT)
        io.write_int32(l2);
    else
        io.write_u8(static_cast<uint8_t>(l2));
    io.write_bytes({name + l1, static_cast<size_t>(l2)});
    io.write_int64(entry->size);
    if (!(flags & MTIME_REPEATED)) io.write_int32(entry->mtime);
    if (!(flags & MODE_REPEATED)) io.write_int32(static_cast<int32_t>(entry->mode));
    if (fields.owner && !(flags & UID_REPEATED)) {
        io.ids.add_owner_id(entry->uid);
        io.write_int32(entry->uid);
    }
    if (fields.group && !(flags & GID_REPEATED)) {
        io.ids.add_group_id(entry->gid);
        io.write_int32(entry->gid);
    }
    if (fields.devices && is_device_mode(entry->mode) && !(flags & RDEV_REPEATED))
        io.write_int32(static_cast<int32_t>(static_cast<uint32_t>(rdev)));
    if (fields.links && S_ISLNK(entry->mode)) send_link_target(entry, io);
    if (fields.checksum) {
        static const char zeros[ENTRY_CHECKSUM_LENGTH] = {};
        const char* sum = entry->checksum() ? entry->checksum() : zeros;
        io.write_bytes(
            {sum, static_cast<size_t>(io.peer_protocol < 21 ? 2 : ENTRY_CHECKSUM_LENGTH)});
    }

    st.mode = entry->mode;
    st.rdev = rdev;
    st.uid = entry->uid;
    st.gid = entry->gid;
    st.mtime = entry->mtime;
    const size_t name_len = std::min(static_cast<size_t>(l1 + l2), sizeof st.last_name - 1);
    memcpy(st.last_name, name, name_len);
    st.last_name[name_len] = '\0';
    io.write_phase = "unknown";
}

file_entry* receive_file_entry(entry_codec& codec, stream& io, int flags, string_area* strings) {
    const entry_fields& wire = codec.fields;
    entry_wire_state& st = codec.received;
    if (flags <= 0 || flags > 0xFF) bad_entry(st, "flag byte", flags);

    int l1 = 0;
    if (flags & NAME_PREFIX) {
        l1 = io.read_u8();
        int known = static_cast<int>(strlen(st.last_name));
        if (l1 == 0 || l1 > known) bad_entry(st, "name prefix longer than the previous name", l1);
    }
    int32_t l2 = (flags & NAME_LENGTH_INT) ? io.read_int32() : io.read_u8();
    if (l2 < 0 || l2 > MAX_PATH_CHARS - l1) bad_entry(st, "name longer than the path limit", l2);

    char name[PATH_BUFFER_SIZE];
    memcpy(name, st.last_name, static_cast<size_t>(l1));
    io.read_bytes({name + l1, static_cast<size_t>(l2)});
    name[l1 + l2] = '\0';
    int len = l1 + l2;
    if (memchr(name + l1, '\0', static_cast<size_t>(l2))) bad_entry(st, "NUL byte in a name", l1);
    if (len == 0) bad_entry(st, "empty name", 0);
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    if (!*base) bad_entry(st, "name ending in a slash", len);

    int64_t size = io.read_int64();
    if (size < 0) bad_entry(st, "negative size", size);
    int32_t mtime = (flags & MTIME_REPEATED) ? st.mtime : io.read_int32();
    uint32_t mode = st.mode;
    if (!(flags & MODE_REPEATED)) {
        int32_t wire_mode = io.read_int32();
        if (wire_mode & ~0xFFFF) bad_entry(st, "mode out of range", wire_mode);
        mode = static_cast<uint32_t>(wire_mode);
    }
    if (!is_known_type(mode)) bad_entry(st, "unknown file type", mode);
    int32_t uid = st.uid, gid = st.gid;
    if (wire.owner && !(flags & UID_REPEATED)) uid = io.read_int32();
    if (wire.group && !(flags & GID_REPEATED)) gid = io.read_int32();
    // The encoder compares every entry's device number, sent or not. One that
    // is not sent and differs from the previous entry's is unknown here; it is
    // taken as 0, the device number of anything but a device, so that a later
    // repeat refers to the value the sender compared against.
    uint64_t rdev = (flags & RDEV_REPEATED) ? st.rdev : 0;
    if (wire.devices && is_device_mode(mode) && !(flags & RDEV_REPEATED))
        rdev = static_cast<uint32_t>(io.read_int32());

    char target[PATH_BUFFER_SIZE];
    int target_len = 0;
    if (wire.links && S_ISLNK(mode)) target_len = receive_link_target(st, io, target);
    char sum[ENTRY_CHECKSUM_LENGTH] = {};
    if (wire.checksum)
        io.read_bytes(
            std::span<char>(sum).first(io.peer_protocol < 21 ? 2 : ENTRY_CHECKSUM_LENGTH));

    file_entry fields;
    fields.mtime = mtime;
    fields.size = size;
    fields.mode = static_cast<uint16_t>(mode);
    fields.uid = uid;
    fields.gid = gid;
    if (slash) fields.dir = shared_dir(st, strings, std::string_view(name, slash - name));
    entry_strings more;
    more.base_name = base;
    more.rdev = rdev;
    more.checksum = wire.checksum;
    more.link_target = std::string_view(target, static_cast<size_t>(target_len));
    file_entry* entry = new_file_entry(strings, fields, more);
    if (wire.checksum) memcpy(entry->checksum(), sum, ENTRY_CHECKSUM_LENGTH);

    st.mode = static_cast<uint16_t>(mode);
    st.rdev = rdev;
    st.uid = uid;
    st.gid = gid;
    st.mtime = mtime;
    memcpy(st.last_name, name, static_cast<size_t>(len) + 1);
    return entry;
}

int compare_entries(const file_entry* a, const file_entry* b) {
    if (!a->base_name()) return b->base_name() ? -1 : 0;
    if (!b->base_name()) return 1;
    if (a->dir_name() == b->dir_name()) return unsigned_strcmp(a->base_name(), b->base_name());
    return compare_paths(a, b);
}

unsigned list_threads(size_t count) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return count >= PARALLEL_FROM ? std::min(cores, MAX_LIST_THREADS) : 1;
}

namespace {

bool entry_before(const file_entry* a, const file_entry* b) {
    return compare_entries(a, b) < 0;
}

// A stable sort, so that entries with the same path keep the order they
// were sent in whatever the machine: both ends then keep the same one of
// them. A long list is sorted in pieces on several threads and the sorted
// runs merged pairwise (std::merge takes the earlier run's entry of two
// equal ones), which gives exactly the single-threaded result. The pool
// has a worker less than the threads wanted: the caller is one of them.
void sort_entries(std::vector<file_entry*>& entries, size_t count, thread_pool& pool) {
    const auto first = entries.begin();
    unsigned pieces = 1;
    while (pieces * 2 <= list_threads(count)) pieces *= 2;
    std::vector<file_entry*> other;
    if (pieces > 1) {
        try {
            other.resize(count);
        } catch (const std::bad_alloc&) {
            pieces = 1;  // one thread needs no second array
        }
    }
    if (pieces == 1) {
        std::stable_sort(first, first + static_cast<std::ptrdiff_t>(count), entry_before);
        return;
    }
    std::vector<size_t> bounds(pieces + 1);
    for (unsigned i = 0; i <= pieces; ++i) bounds[i] = count * i / pieces;
    pool.run(pieces, [&](unsigned i) {
        std::stable_sort(first + static_cast<std::ptrdiff_t>(bounds[i]),
                         first + static_cast<std::ptrdiff_t>(bounds[i + 1]), entry_before);
    });
    file_entry** from = entries.data();
    file_entry** to = other.data();
    for (unsigned width = 1; width < pieces; width *= 2) {
        // Each pair of runs is merged in as many parts as leaves every
        // thread one: a part ends at a cut of the left run and at the first
        // entry of the right run not before it, so that of equal entries
        // the left run's still come first.
        const unsigned pairs = pieces / (width * 2);
        const unsigned cuts = pieces / pairs;
        pool.run(pairs * cuts, [&](unsigned job) {
            const unsigned pair = job / cuts;
            const unsigned cut = job % cuts;
            file_entry** const lo = from + bounds[pair * width * 2];
            file_entry** const mid = from + bounds[pair * width * 2 + width];
            file_entry** const hi = from + bounds[pair * width * 2 + width * 2];
            auto left_at = [&](unsigned c) {
                return lo + static_cast<std::ptrdiff_t>(static_cast<size_t>(mid - lo) * c / cuts);
            };
            auto right_at = [&](unsigned c, file_entry** left) {
                if (c == 0) return mid;
                if (c == cuts || left == mid) return hi;
                return std::lower_bound(mid, hi, *left, entry_before);
            };
            file_entry** const a0 = left_at(cut);
            file_entry** const a1 = left_at(cut + 1);
            file_entry** const b0 = right_at(cut, a0);
            file_entry** const b1 = right_at(cut + 1, a1);
            std::merge(a0, a1, b0, b1, to + ((a0 - lo) + (b0 - mid)) + (lo - from), entry_before);
        });
        std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + count, entries.data());
}

}  // namespace

void sort_and_clean(file_list* list, int verbose) {
    if (!list || list->count == 0) return;
    const size_t count = static_cast<size_t>(list->count);
    const unsigned parts = list_threads(count);
    thread_pool pool(parts - 1);
    sort_entries(list->entries, count, pool);

    // Equal paths are neighbours now, after the entries without a name;
    // the first of them stays. Which are repeats is found first (in parts
    // on a long list), then they are cleared in order.
    const std::vector<file_entry*>& entries = list->entries;
    size_t named = 0;
    while (named < count && !entries[named]->base_name()) ++named;
    std::vector<uint8_t> repeat(count, 0);
    pool.run(parts, [&](unsigned part) {
        const size_t from = std::max(named + 1, count * part / parts);
        const size_t to = count * (part + 1) / parts;
        for (size_t i = from; i < to; ++i)
            repeat[i] = compare_entries(entries[i], entries[i - 1]) == 0;
    });
    for (size_t i = named + 1; i < count; ++i) {
        if (!repeat[i]) continue;
        if (verbose >= 2)
            msg_printf(MSG_INFO, "removing duplicate name %s from file list %d\n",
                       entry_path(entries[i]), static_cast<int>(i));
        entries[i]->clear();
    }

    if (verbose >= 4) {
        for (int i = 0; i < list->count; ++i) {
            const file_entry* e = list->entries[i];
            msg_printf(MSG_INFO, "[%d] i=%d %s %s mode=0%o len=%.0f\n", static_cast<int>(getpid()),
                       i, e->dir_name() ? e->dir_name() : "<NULL>",
                       e->base_name() ? e->base_name() : "<NULL>", static_cast<unsigned>(e->mode),
                       static_cast<double>(e->size));
        }
    }
}
