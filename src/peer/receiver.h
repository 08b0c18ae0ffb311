// The receiver: reads the client's answers, rebuilds each file into a
// temporary file beside its target, verifies the whole-file checksum and only
// then renames it into place; a file that fails verification is handed back
// to the generator for the second phase. Runs on the session's own thread
// while the generator writes requests (see session.h).
#pragma once

struct peer_session;

// Reads answers until the client's last end marker; then sets the
// directories' permissions and times (after their contents).
void run_receiver(peer_session& session);
