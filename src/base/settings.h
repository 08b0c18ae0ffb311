// The run's settings: one value per command-line option. The parsers return
// a record of their own (the client's from its command line, the peer's from
// the words it was started with); the process record below is installed from
// it once, by the client's main or the peer's session entry, and read
// everywhere else. Flags hold 0 or 1; verbose and quiet are counters.
#pragma once

// The block length of the checksum sets when -B does not give one.
constexpr int DEFAULT_BLOCK_SIZE = 700;

struct settings_record {
    const char* suffix = "~";             // --suffix: backup suffix, passed on
    const char* dorva_path = "dorva";     // --dorva-path: program the remote shell runs
    int ignore_times = 0;                 // -I
    int size_only = 0;                    // --size-only
    int modify_window = 0;                // --modify-window
    int one_file_system = 0;              // -x
    int delete_mode = 0;                  // --delete ("delete" is taken by the language)
    int existing = 0;                     // --existing
    int ignore_existing = 0;              // --ignore-existing
    int delete_after = 0;                 // --delete-after
    int delete_excluded = 0;              // --delete-excluded
    int force = 0;                        // --force
    int numeric_ids = 0;                  // --numeric-ids
    int safe_links = 0;                   // --safe-links
    int backup = 0;                       // -b
    int dry_run = 0;                      // -n
    int sparse = 0;                       // -S
    int cvs_exclude = 0;                  // -C
    int update = 0;                       // -u
    int links = 0;                        // -l
    int copy_links = 0;                   // -L
    int whole_file = 0;                   // -W / --no-whole-file
    int copy_unsafe_links = 0;            // --copy-unsafe-links
    int perms = 0;                        // -p
    int owner = 0;                        // -o
    int group = 0;                        // -g
    int devices = 0;                      // -D
    int times = 0;                        // -t
    int checksum = 0;                     // -c
    int verbose = 0;                      // -v, counter
    int quiet = 0;                        // -q, counter
    int recursive = 0;                    // -r
    int relative = 0;                     // -R
    const char* rsh = nullptr;            // -e / --rsh
    const char* password_file = nullptr;  // --password-file: a daemon login's password
    int block_size = DEFAULT_BLOCK_SIZE;  // -B
    int max_delete = 0;                   // --max-delete
    int timeout = 0;                      // --timeout, seconds
    const char* temp_dir = nullptr;       // -T / --temp-dir
    const char* compare_dest = nullptr;   // --compare-dest
    int compress = 0;                     // -z
    int stats = 0;                        // --stats
    int progress = 0;                     // --progress
    int progress_total = 0;               // --progress-total
    int partial = 0;                      // --partial
    int ignore_errors = 0;                // --ignore-errors
    const char* log_format = nullptr;     // --log-format
    int bwlimit = 0;                      // --bwlimit, units of 1000 bytes/s
    const char* backup_dir = nullptr;     // --backup-dir
    int modify_window_given = 0;          // --modify-window appeared at all
};

// The one settings record of the process; only main (the session's entry in
// the peer) writes it.
extern settings_record settings;
