// The sender loop: answers the peer's requests, one file index and checksum
// set at a time, with the file's token stream and whole-file checksum.
#pragma once

#include <cstdint>

#include "sender/match.h"

struct file_list;
struct stream;

// Serves requests until the peer's last end marker, then writes the final -1.
void send_files(file_list* list, stream& io);
// Reads the checksum set of the file with index file_index; a header that
// cannot describe a file ends the session (code 12).
sum_set receive_sums(stream& io, int32_t file_index);
