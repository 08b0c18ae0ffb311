// What a push may create besides plain files and directories. Over a remote
// shell the peer runs as the user who logged in and may make whatever that
// user may; a daemon module narrows it to what its configuration allows, so
// an anonymous client cannot plant device nodes or set-id programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct file_entry;

struct receive_policy {
    bool devices = true;       // character and block device nodes may be made
    bool fifos = true;         // named pipes may be made
    bool set_id_bits = true;   // set-user-id and set-group-id bits are kept
    bool owners = true;        // -o/-g owners and groups are honoured
    bool unsafe_links = true;  // links leading out of the module may be made

    // Checksum sets. Over a remote shell the user's own files are summed as
    // -B asks; a module does not let a client read its files back through
    // sets of tiny blocks.
    int32_t min_block_length = 1;  // no set uses shorter blocks
    bool whole_files = false;      // every set is empty: nothing of a file is described

    // How much a push may bring in (0: no bound but the list decoder's caps).
    int64_t max_file_bytes = 0;  // rebuilt bytes of one file
    int64_t max_push_bytes = 0;  // rebuilt bytes of all files together
    int max_entries = 0;         // entries of the file list
};

// The permission bits an entry gets: bits without the set-id bits unless the
// policy keeps them.
mode_t permitted_mode_bits(const receive_policy& policy, mode_t bits);
// Whether the policy lets a push make the symbolic link entry at name, whose
// directory lies depth levels below the module's top; a link that
// link_target_unsafe judges unsafe there (absolute, climbing above that top,
// or climbing after a name) is refused unless the policy allows unsafe
// links, with a line to the client and in the session's log.
bool symlink_permitted(const receive_policy& policy, const file_entry& entry,
                       const std::string& name, int depth);
// Whether the policy lets a push make the special file entry (a device node
// or a named pipe) at name; when not, says why to the client and in the
// session's log (session_log.h).
bool special_file_permitted(const receive_policy& policy, const file_entry& entry,
                            const std::string& name);
