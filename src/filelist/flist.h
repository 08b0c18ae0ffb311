// Walking the sources into the file list, sending it, and (for the receiving
// peer) reading it back.
#pragma once

#include <sys/stat.h>

#include "filelist/entry.h"

// Set to 1 whenever a local file or directory cannot be read or walked; sent
// to the peer after the file list and turns a clean exit into code 23.
extern int io_error_flag;
// Device of the current source argument (with --one-file-system).
extern dev_t start_device;
// The directory changed into for the current argument, or null.
extern char* current_base_dir;

// Walks the arguments, sends every entry, the end marker, the id lists and
// the io-error flag; returns the sorted and cleaned list.
file_list* send_file_list(int fd, int argc, char** argv);
// A new entry for path, or null when the path is left out.
file_entry* make_file(int fd, const char* path, string_area** strings);
// Makes, appends and sends one entry; walks a directory when recursing.
void send_one_name(int fd, file_list* list, const char* path, int recurse, int base_flags);
// Adds a directory's contents.
void walk_directory(int fd, file_list* list, const char* dir);
// Whether a name on another device than start_device is left out.
int on_other_filesystem(const char* path, const struct stat* st);
// An empty list with a fresh string area.
file_list* file_list_new();
// Makes room for one more entry.
void flist_expand(file_list* list);
// Releases a list with its entries and strings. The client keeps its list
// until it exits; a receiving peer that serves several sessions in one
// process, and the tests, release theirs.
void free_file_list(file_list* list);

// The receiving peer: reads the entries up to the end marker, the id lists
// (protocol 15 on) and the io-error flag (protocol 17 on, stored in
// *remote_io_error), maps owners and groups by name, sorts and cleans.
file_list* receive_file_list(int fd, int* remote_io_error);
