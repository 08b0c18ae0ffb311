// The receiver: reads the client's answers, rebuilds each file into a
// temporary file beside its target, verifies the whole-file checksum and only
// then renames it into place; a file that fails verification is handed back
// to the generator for the second phase. Runs on the session's own thread
// while the generator writes requests (see session.h).
#pragma once

#include <sys/types.h>

struct file_entry;
struct peer_session;

// Reads answers until the client's last end marker.
void run_receiver(peer_session& session);

// Sets the listed directories' owners, permissions and times, deepest
// first, once nothing more is written or deleted in them (so that neither
// moves their times again and a read-only mode blocks nothing).
void finish_directories(peer_session& session);

// At exit: removes the temporary file of an answer that was cut short (with
// --partial, when it holds data, it takes the target's place instead, as
// the next run's basis).
void discard_unfinished_file();
