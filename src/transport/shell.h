// The remote-shell transport: the shell started as a child whose standard
// input and output are pipes served by the pump layer.
#pragma once

// Starts the child from a null-terminated word list (no shell interprets
// them), registers both parent ends with the pump layer and returns the child
// id; never returns on failure. from_child is read, to_child written. From
// verbosity 2 on the word list is shown first.
int open_shell_transport(char* const* words, int* from_child, int* to_child, int verbose);

// Starts the child with two pipes; the child id, or -1 with errno set.
int spawn_with_pipes(char* const* words, int* to_child, int* from_child);

// Blocks until the child has ended; returns the child id with the exit code
// in bits 8..15 of *status, or -1 with errno set. options is always 0.
int wait_child(int child, int* status, int options);
