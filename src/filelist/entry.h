// The file list's records, the wire encoder and decoder of one entry, the
// entry path, and the sort and clean that give both sides the same indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util.h"

struct stream;
struct transfer;

// Pooled storage of a file list: its entry records with their strings, and
// the directory names they share, carved in turn from chunks that live as
// long as the list. Nothing is released alone.
struct string_area {
    std::vector<std::unique_ptr<char[]>> chunks;  // every chunk, the newest last
    char* current = nullptr;                      // next free byte of the newest chunk
    char* end = nullptr;                          // one past the newest chunk's last byte
    int chunk_size = 32768;                       // bytes of a new chunk
};

// The directory part of an entry's path, shared by the consecutive entries
// of one directory (and one argument), so that each of them holds one
// pointer for both names.
struct entry_dir {
    const char* dir_name;  // path before the last "/", or null
    const char* root_dir;  // directory changed into for the entry's argument, or null
};

// Bits of file_entry::parts: what follows the record in its string area.
constexpr uint16_t ENTRY_NAMED = 0x01;        // the base name (every entry but a cleared one)
constexpr uint16_t ENTRY_RDEV = 0x02;         // a device number other than 0 (8 bytes)
constexpr uint16_t ENTRY_CHECKSUM = 0x04;     // a whole-file checksum (16 bytes)
constexpr uint16_t ENTRY_LINK_TARGET = 0x08;  // a symbolic link's target

// One file or directory: a record of 32 bytes, followed in the list's string
// area by its base name and, only where used, its device number, checksum
// and link target, in that order. An entry stays where new_file_entry put
// it (a copy keeps the fields, not the strings after them). A cleared slot
// has every field zero.
struct file_entry {
    int64_t size = 0;                // size in bytes (64-bit: files of 2 GiB and more)
    const entry_dir* dir = nullptr;  // dir_name and root_dir, or null for neither
    int32_t mtime = 0;               // modification time, seconds since the epoch
    int32_t uid = 0;                 // owning user
    int32_t gid = 0;                 // owning group
    uint16_t mode = 0;               // type and permission bits
    uint16_t parts = 0;              // ENTRY_* bits

    // Last path component; null when cleared.
    const char* base_name() const {
        return parts & ENTRY_NAMED ? reinterpret_cast<const char*>(this + 1) : nullptr;
    }
    // Path before the last "/", or null.
    const char* dir_name() const { return dir ? dir->dir_name : nullptr; }
    // Directory changed into for the entry's argument, or null.
    const char* root_dir() const { return dir ? dir->root_dir : nullptr; }
    // Device number; low 32 bits on the wire.
    uint64_t rdev() const;
    // ENTRY_CHECKSUM_LENGTH bytes with --checksum, else null.
    const char* checksum() const;
    char* checksum() { return const_cast<char*>(std::as_const(*this).checksum()); }
    // A symbolic link's target with -l, else null.
    const char* link_target() const;
    // Makes the slot a cleared one.
    void clear() { *this = file_entry{}; }

  private:
    // First byte after the base name.
    const char* after_name() const;
};

// What a new entry holds besides the fields of its record.
struct entry_strings {
    std::string_view base_name;
    uint64_t rdev = 0;             // kept when not 0
    bool checksum = false;         // room for a checksum, zero-filled
    std::string_view link_target;  // kept when not empty
};

struct file_list {
    int count = 0;                     // slots in use
    int capacity = 0;                  // slots reserved
    std::vector<file_entry*> entries;  // in walk order until sorted
    string_area strings;               // the entries themselves and their strings
};

// Bits of an entry's flag byte.
constexpr int TOP_ENTRY = 0x01;      // a command-line argument; or a file's otherwise-0 flags
constexpr int MODE_REPEATED = 0x02;  // mode as the previous entry's, not sent
constexpr int RDEV_REPEATED = 0x04;  // rdev as the previous entry's, not sent
constexpr int UID_REPEATED = 0x08;   // uid as the previous entry's, not sent
constexpr int GID_REPEATED = 0x10;   // gid as the previous entry's, not sent
constexpr int NAME_PREFIX = 0x20;    // a prefix-length byte follows
constexpr int NAME_LENGTH_INT =
    0x40;  // suffix length as 4 bytes; or a directory's otherwise-0 flags
constexpr int MTIME_REPEATED = 0x80;  // mtime as the previous entry's, not sent

// Bytes of a whole-file checksum kept per entry.
constexpr int ENTRY_CHECKSUM_LENGTH = 16;

// What the encoder (and, mirrored, the decoder) remembers of the previous entry.
struct entry_wire_state {
    uint16_t mode;
    uint64_t rdev;
    int32_t uid;
    int32_t gid;
    int32_t mtime;
    char last_name[PATH_BUFFER_SIZE];  // the previous entry's path
    const entry_dir* last_dir;         // decoder: the previous entry's shared directory
    const string_area* last_dir_area;  // decoder: the area last_dir lives in
};

// The optional fields an entry carries on the wire, as the command line
// chose them; both ends of a connection must agree on them.
struct entry_fields {
    bool owner = false;     // -o: the user id
    bool group = false;     // -g: the group id
    bool devices = false;   // -D: the device number of a device or fifo
    bool links = false;     // -l: a symbolic link's target
    bool checksum = false;  // -c: the whole-file checksum
};

// The fields of a transfer's entries.
entry_fields entry_fields_of(const transfer& t);

// The entry codec of one connection: the fields its entries carry, and
// what the encoder and the decoder remember of the previous entry each way.
// Whoever owns the connection (the client's session, the peer's session)
// owns it; a fresh one starts from zero, as both ends do.
struct entry_codec {
    explicit entry_codec(const entry_fields& wire_fields = {}) : fields(wire_fields) {}
    entry_fields fields;
    entry_wire_state sent{};      // the encoder's previous entry
    entry_wire_state received{};  // the decoder's previous entry
};

// Writes one encoded entry, or the end marker (one 0 byte) for a null entry.
void send_file_entry(entry_codec& codec, const file_entry* entry, stream& io, int base_flags);
// Reads the rest of one entry whose non-zero flag byte was already read; the
// entry with its strings goes into *strings. Malformed input ends with code 12.
file_entry* receive_file_entry(entry_codec& codec, stream& io, int flags, string_area* strings);
// A new entry in *strings with the fields of fields (its dir included) and
// the strings of more.
file_entry* new_file_entry(string_area* strings, const file_entry& fields,
                           const entry_strings& more);
// A new shared directory record in *strings; dir_name is copied, root_dir
// (which the caller shares) is not.
const entry_dir* new_entry_dir(string_area* strings, std::string_view dir_name,
                               const char* root_dir);

// "dir_name/base_name" (or base_name alone) in one of ten rotating buffers;
// null for a null entry or one without a base name.
const char* entry_path(const file_entry* entry);
// The sort order: unsigned byte order of the full paths; cleared slots first.
int compare_entries(const file_entry* a, const file_entry* b);
// Sorts the list and clears every later slot whose path repeats the one
// before; each one cleared is traced from verbosity 2, every slot from 4.
void sort_and_clean(file_list* list, int verbose = 0);

// Threads for work over a whole list of count entries: one for a short
// list, up to eight (as the cores allow) from 32,768 entries.
unsigned list_threads(size_t count);

// An empty string area of chunks of size bytes (32768 for 0 or less).
std::unique_ptr<string_area> string_area_new(int size);
// n bytes from the newest chunk, starting at a multiple of align (a power of
// two); a fresh chunk when they do not fit, the old chunk's tail left unused.
char* string_area_alloc(string_area* area, int n, int align = 1);
// A copy of text with a NUL after it, in the area.
char* string_area_copy(string_area* area, std::string_view text);
