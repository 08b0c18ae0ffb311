// One file entry on the wire is a flag byte followed by only what differs
// from the previous entry: the name as a shared-prefix length and suffix, and
// the fields whose repeat bits are clear. Encoder and decoder each keep that
// previous entry in an entry_wire_state so that they can run side by side in
// one process (tests, and a peer that is also a client of nothing). The
// decoder trusts nothing: every length is checked against the path limit
// (MAX_PATH_CHARS) before a byte is stored, and a malformed entry ends the session.
// Sorting compares full paths without building them, since a list of many
// thousand entries is compared millions of times.
#include "filelist/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "protocol/compat.h"
#include "protocol/idlist.h"
#include "protocol/io.h"

entry_wire_state send_entry_state;
entry_wire_state receive_entry_state;

namespace {

constexpr int STRING_AREA_DEFAULT = 32768;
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

[[noreturn]] void bad_entry(const char* what, long long value) {
    msg_printf(MSG_ERROR, "invalid file list entry after %s: %s (%lld)\n",
               receive_entry_state.last_name[0] ? receive_entry_state.last_name : "the start", what,
               value);
    fatal(EXIT_STREAM_DATA, "flist", __LINE__);
}

// Compares the full paths of two entries, "dir/base" or "base", byte by byte
// as unsigned values, without composing them.
int compare_paths(const file_entry* a, const file_entry* b) {
    const char* pa[3] = {a->dir_name ? a->dir_name : "", a->dir_name ? "/" : "", a->base_name};
    const char* pb[3] = {b->dir_name ? b->dir_name : "", b->dir_name ? "/" : "", b->base_name};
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
void send_link_target(const file_entry* entry, int fd) {
    const char* target = entry->link_target ? entry->link_target : "";
    const int len = static_cast<int>(strnlen(target, MAX_PATH_CHARS));
    write_int32(fd, len);
    write_bytes(fd, target, len);
}

char* receive_link_target(int fd, string_area** strings) {
    const int32_t len = read_int32(fd);
    if (len < 1 || len > MAX_PATH_CHARS) bad_entry("link target length out of range", len);
    char* target = string_area_alloc(strings, len + 1);
    read_bytes(fd, target, len);
    target[len] = '\0';
    if (memchr(target, '\0', static_cast<size_t>(len))) bad_entry("NUL byte in a link target", len);
    return target;
}

int qsort_compare(const void* a, const void* b) {
    return compare_entries(*static_cast<file_entry* const*>(a),
                           *static_cast<file_entry* const*>(b));
}

}  // namespace

string_area* string_area_new(int size) {
    if (size <= 0) size = STRING_AREA_DEFAULT;
    auto* area = static_cast<string_area*>(malloc(sizeof(string_area)));
    if (!area) fail_out_of_memory("string_area_new");
    area->base = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!area->base) fail_out_of_memory("string_area_new buffer");
    area->current = area->base;
    area->end = area->base + size;
    area->next = nullptr;
    return area;
}

char* string_area_alloc(string_area** chain, int n) {
    string_area* area = *chain;
    if (area->current + n >= area->end) {
        string_area* fresh = string_area_new(n > STRING_AREA_DEFAULT ? n : STRING_AREA_DEFAULT);
        fresh->next = area;
        *chain = area = fresh;
    }
    char* p = area->current;
    area->current += n;
    return p;
}

char* string_area_copy(string_area** chain, const char* text) {
    size_t n = strlen(text) + 1;
    char* p = string_area_alloc(chain, static_cast<int>(n));
    memcpy(p, text, n);
    return p;
}

void string_area_free(string_area* chain) {
    while (chain) {
        string_area* next = chain->next;
        free(chain->base);
        free(chain);
        chain = next;
    }
}

const char* entry_path(const file_entry* entry) {
    static char buffers[10][PATH_BUFFER_SIZE];
    static int next = 0;
    if (!entry || !entry->base_name) return nullptr;
    char* buf = buffers[next];
    next = (next + 1) % 10;
    if (entry->dir_name)
        snprintf(buf, PATH_BUFFER_SIZE, "%s/%s", entry->dir_name, entry->base_name);
    else
        snprintf(buf, PATH_BUFFER_SIZE, "%s", entry->base_name);
    return buf;
}

void send_file_entry(const file_entry* entry, int fd, int base_flags) {
    if (!entry) {
        write_u8(fd, 0);
        return;
    }
    entry_wire_state& st = send_entry_state;
    write_phase = "send_file_entry";

    const char* name = entry_path(entry);
    int flags = base_flags;
    if (entry->mode == st.mode) flags |= MODE_REPEATED;
    if (entry->rdev == st.rdev) flags |= RDEV_REPEATED;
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

    write_u8(fd, static_cast<uint8_t>(flags));
    if (flags & NAME_PREFIX) write_u8(fd, static_cast<uint8_t>(l1));
    if (flags & NAME_LENGTH_INT)
        write_int32(fd, l2);
    else
        write_u8(fd, static_cast<uint8_t>(l2));
    write_bytes(fd, name + l1, l2);
    write_int64(fd, entry->size);
    if (!(flags & MTIME_REPEATED)) write_int32(fd, entry->mtime);
    if (!(flags & MODE_REPEATED)) write_int32(fd, static_cast<int32_t>(entry->mode));
    if (settings.owner && !(flags & UID_REPEATED)) {
        add_owner_id(entry->uid);
        write_int32(fd, entry->uid);
    }
    if (settings.group && !(flags & GID_REPEATED)) {
        add_group_id(entry->gid);
        write_int32(fd, entry->gid);
    }
    if (settings.devices && is_device_mode(entry->mode) && !(flags & RDEV_REPEATED))
        write_int32(fd, static_cast<int32_t>(static_cast<uint32_t>(entry->rdev)));
    if (settings.links && S_ISLNK(entry->mode)) send_link_target(entry, fd);
    if (settings.checksum) {
        static const char zeros[ENTRY_CHECKSUM_LENGTH] = {};
        const char* sum = entry->checksum ? entry->checksum : zeros;
        write_bytes(fd, sum, peer_protocol < 21 ? 2 : ENTRY_CHECKSUM_LENGTH);
    }

    st.mode = entry->mode;
    st.rdev = entry->rdev;
    st.uid = entry->uid;
    st.gid = entry->gid;
    st.mtime = entry->mtime;
    snprintf(st.last_name, sizeof st.last_name, "%s", name);
    write_phase = "unknown";
}

file_entry* receive_file_entry(int fd, int flags, string_area** strings) {
    entry_wire_state& st = receive_entry_state;
    if (flags <= 0 || flags > 0xFF) bad_entry("flag byte", flags);

    int l1 = 0;
    if (flags & NAME_PREFIX) {
        l1 = read_u8(fd);
        int known = static_cast<int>(strlen(st.last_name));
        if (l1 == 0 || l1 > known) bad_entry("name prefix longer than the previous name", l1);
    }
    int32_t l2 = (flags & NAME_LENGTH_INT) ? read_int32(fd) : read_u8(fd);
    if (l2 < 0 || l2 > MAX_PATH_CHARS - l1) bad_entry("name longer than the path limit", l2);

    char name[PATH_BUFFER_SIZE];
    memcpy(name, st.last_name, static_cast<size_t>(l1));
    read_bytes(fd, name + l1, l2);
    name[l1 + l2] = '\0';
    int len = l1 + l2;
    if (memchr(name + l1, '\0', static_cast<size_t>(l2))) bad_entry("NUL byte in a name", l1);
    if (len == 0) bad_entry("empty name", 0);
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    if (!*base) bad_entry("name ending in a slash", len);

    int64_t size = read_int64(fd);
    if (size < 0) bad_entry("negative size", size);
    int32_t mtime = (flags & MTIME_REPEATED) ? st.mtime : read_int32(fd);
    uint32_t mode = st.mode;
    if (!(flags & MODE_REPEATED)) {
        int32_t wire_mode = read_int32(fd);
        if (wire_mode & ~0xFFFF) bad_entry("mode out of range", wire_mode);
        mode = static_cast<uint32_t>(wire_mode);
    }
    if (!is_known_type(mode)) bad_entry("unknown file type", mode);
    int32_t uid = st.uid, gid = st.gid;
    if (settings.owner && !(flags & UID_REPEATED)) uid = read_int32(fd);
    if (settings.group && !(flags & GID_REPEATED)) gid = read_int32(fd);
    // The encoder compares every entry's device number, sent or not. One that
    // is not sent and differs from the previous entry's is unknown here; it is
    // taken as 0, the device number of anything but a device, so that a later
    // repeat refers to the value the sender compared against.
    uint64_t rdev = (flags & RDEV_REPEATED) ? st.rdev : 0;
    if (settings.devices && is_device_mode(mode) && !(flags & RDEV_REPEATED))
        rdev = static_cast<uint32_t>(read_int32(fd));

    auto* entry = static_cast<file_entry*>(calloc(1, sizeof(file_entry)));
    if (!entry) fail_out_of_memory("receive_file_entry");
    entry->mtime = mtime;
    entry->size = size;
    entry->mode = static_cast<uint16_t>(mode);
    entry->rdev = rdev;
    entry->uid = uid;
    entry->gid = gid;
    entry->base_name = string_area_copy(strings, base);
    if (slash) {
        size_t dlen = static_cast<size_t>(slash - name);
        if (st.last_dir_name && strlen(st.last_dir_name) == dlen &&
            memcmp(st.last_dir_name, name, dlen) == 0) {
            entry->dir_name = st.last_dir_name;
        } else {
            entry->dir_name = strndup(name, dlen);
            if (!entry->dir_name) fail_out_of_memory("receive_file_entry");
            st.last_dir_name = entry->dir_name;
        }
    }
    if (settings.links && S_ISLNK(mode)) entry->link_target = receive_link_target(fd, strings);
    if (settings.checksum) {
        entry->checksum = string_area_alloc(strings, ENTRY_CHECKSUM_LENGTH);
        memset(entry->checksum, 0, ENTRY_CHECKSUM_LENGTH);
        read_bytes(fd, entry->checksum, peer_protocol < 21 ? 2 : ENTRY_CHECKSUM_LENGTH);
    }

    st.mode = static_cast<uint16_t>(mode);
    st.rdev = rdev;
    st.uid = uid;
    st.gid = gid;
    st.mtime = mtime;
    memcpy(st.last_name, name, static_cast<size_t>(len) + 1);
    return entry;
}

int compare_entries(const file_entry* a, const file_entry* b) {
    if (!a->base_name) return b->base_name ? -1 : 0;
    if (!b->base_name) return 1;
    if (a->dir_name == b->dir_name) return unsigned_strcmp(a->base_name, b->base_name);
    return compare_paths(a, b);
}

void sort_and_clean(file_list* list) {
    if (!list || list->count == 0) return;
    qsort(list->entries, static_cast<size_t>(list->count), sizeof(file_entry*), qsort_compare);

    int i = 0;
    while (i < list->count && !list->entries[i]->base_name) ++i;
    if (i < list->count) {
        char previous[PATH_BUFFER_SIZE];
        snprintf(previous, sizeof previous, "%s", entry_path(list->entries[i]));
        for (++i; i < list->count; ++i) {
            file_entry* e = list->entries[i];
            if (!e->base_name) continue;
            const char* path = entry_path(e);
            if (strcmp(path, previous) == 0) {
                if (settings.verbose >= 2)
                    msg_printf(MSG_INFO, "removing duplicate name %s from file list %d\n", path, i);
                memset(e, 0, sizeof *e);
            } else {
                snprintf(previous, sizeof previous, "%s", path);
            }
        }
    }

    if (settings.verbose >= 4) {
        for (i = 0; i < list->count; ++i) {
            const file_entry* e = list->entries[i];
            msg_printf(MSG_INFO, "[%d] i=%d %s %s mode=0%o len=%.0f\n", static_cast<int>(getpid()),
                       i, e->dir_name ? e->dir_name : "<NULL>",
                       e->base_name ? e->base_name : "<NULL>", static_cast<unsigned>(e->mode),
                       static_cast<double>(e->size));
        }
    }
}
