// The file list's records, the wire encoder and decoder of one entry, the
// entry path, and the sort and clean that give both sides the same indexes.
#pragma once

#include <cstdint>

// Pooled string storage of a file list: a chain of chunks, newest first.
struct string_area {
    char* base;         // start of the chunk's buffer
    char* end;          // one past the buffer's last byte
    char* current;      // next free byte
    string_area* next;  // the previously filled chunk, or null
};

// One file or directory. A cleared slot has every field zero.
struct file_entry {
    int32_t mtime;        // modification time, seconds since the epoch
    int64_t size;         // size in bytes (64-bit: files of 2 GiB and more)
    uint16_t mode;        // type and permission bits
    uint64_t rdev;        // device number; low 32 bits on the wire
    int32_t uid;          // owning user
    int32_t gid;          // owning group
    char* base_name;      // last path component (string area); null when cleared
    char* dir_name;       // path before the last "/", shared within a directory, or null
    char* root_dir;       // directory changed into for the entry's argument, or null
    char* checksum;       // 16 bytes in the string area with --checksum, else null
};

struct file_list {
    int count;             // slots in use
    int capacity;          // slots allocated
    file_entry** entries;  // in walk order until sorted
    string_area* strings;  // storage for base names and checksums
};

// "dir_name/base_name" (or base_name alone) in one of ten rotating buffers.
const char* entry_path(const file_entry* entry);
