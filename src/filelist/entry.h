// The file list's records, the wire encoder and decoder of one entry, the
// entry path, and the sort and clean that give both sides the same indexes.
#pragma once

#include <cstdint>

#include "base/util.h"

// Pooled string storage of a file list: a chain of chunks, newest first.
struct string_area {
    char* base;         // start of the chunk's buffer
    char* end;          // one past the buffer's last byte
    char* current;      // next free byte
    string_area* next;  // the previously filled chunk, or null
};

// One file or directory. A cleared slot has every field zero.
struct file_entry {
    int32_t mtime;      // modification time, seconds since the epoch
    int64_t size;       // size in bytes (64-bit: files of 2 GiB and more)
    uint16_t mode;      // type and permission bits
    uint64_t rdev;      // device number; low 32 bits on the wire
    int32_t uid;        // owning user
    int32_t gid;        // owning group
    char* base_name;    // last path component (string area); null when cleared
    char* dir_name;     // path before the last "/", shared within a directory, or null
    char* root_dir;     // directory changed into for the entry's argument, or null
    char* checksum;     // 16 bytes in the string area with --checksum, else null
    char* link_target;  // a symbolic link's target (string area) with -l, else null
};

struct file_list {
    int count;             // slots in use
    int capacity;          // slots allocated
    file_entry** entries;  // in walk order until sorted
    string_area* strings;  // storage for base names and checksums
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
    char* last_dir_name;               // decoder: shared dir_name of the previous entry
};

// The encoder's state; zero at start.
extern entry_wire_state send_entry_state;
// The decoder's state; zero at start.
extern entry_wire_state receive_entry_state;

// Writes one encoded entry, or the end marker (one 0 byte) for a null entry.
void send_file_entry(const file_entry* entry, int fd, int base_flags);
// Reads the rest of one entry whose non-zero flag byte was already read; the
// base name, link target (with -l) and checksum go into *strings. Malformed
// input ends with code 12.
file_entry* receive_file_entry(int fd, int flags, string_area** strings);

// "dir_name/base_name" (or base_name alone) in one of ten rotating buffers;
// null for a null entry or one without a base name.
const char* entry_path(const file_entry* entry);
// The sort order: unsigned byte order of the full paths; cleared slots first.
int compare_entries(const file_entry* a, const file_entry* b);
// Sorts the list and clears every later slot whose path repeats the one before.
void sort_and_clean(file_list* list);

// String area: a chunk of size bytes (32768 for 0 or less).
string_area* string_area_new(int size);
// n bytes from the newest chunk, a fresh chunk at the front when it is full.
char* string_area_alloc(string_area** chain, int n);
// A copy of text with its NUL, in the area.
char* string_area_copy(string_area** chain, const char* text);
// Releases every chunk of a chain.
void string_area_free(string_area* chain);
