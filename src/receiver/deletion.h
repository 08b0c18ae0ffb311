// --delete: removes what the destination holds in the listed directories
// but the client did not list, leaving names alone that the client's exclude
// list protects, and stopping at --max-delete.
#pragma once

#include <string>

struct peer_session;

// Runs the deletion pass for the whole list (with -r and --delete only); a
// dry run only names what would go, and after the client reported an I/O
// error nothing goes unless --ignore-errors.
void delete_extraneous(peer_session& session);

// Removes leaf in dir and, for a directory, everything below it, through
// descriptors and without following links. False when something stayed.
bool remove_subtree(int dir, const std::string& leaf);
