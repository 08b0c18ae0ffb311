// Option parsing with popt over one static table, in the order the help
// text documents. Flags and values that need no more than a store go
// straight into the settings record; entries that touch other settings or
// other units return a code that the parse loop handles. The remote word
// list is built in a growing vector, so any number of -v and any shell
// command length are passed on faithfully.
#include "driver/options.h"

#include <popt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/util.h"
#include "base/version.h"
#include "driver/session.h"
#include "filelist/exclude.h"
#include "protocol/compat.h"
#include "transport/platform.h"
#include "transport/shell.h"

char option_error_text[OPTION_ERROR_SIZE];

namespace {

// Symbolic links are listed as themselves with -l where the system has them.
#ifdef _WIN32
constexpr const char* SYMLINKS_CAPABILITY = "no ";
#else
constexpr const char* SYMLINKS_CAPABILITY = "";
#endif

// Codes of the entries the parse loop handles itself.
enum option_code {
    OPT_VERSION = 1000,
    OPT_MODIFY_WINDOW,
    OPT_DELETE_AFTER,
    OPT_DELETE_EXCLUDED,
    OPT_EXCLUDE,
    OPT_INCLUDE,
    OPT_EXCLUDE_FROM,
    OPT_INCLUDE_FROM,
    OPT_HELP,
    OPT_WHOLE_FILE,
    OPT_NO_WHOLE_FILE,
    OPT_VERBOSE,
    OPT_QUIET,
    OPT_ARCHIVE,
    OPT_LINK_DEST,
    OPT_PARTIAL_PROGRESS,
    OPT_HARD_LINKS,
};

// The argument of an entry that stores nothing itself.
const char* option_argument = nullptr;

struct poptOption option_table[] = {
    {"version", 0, POPT_ARG_NONE, nullptr, OPT_VERSION, nullptr, nullptr},
    {"suffix", 0, POPT_ARG_STRING, &settings.suffix, 0, nullptr, nullptr},
    {"dorva-path", 0, POPT_ARG_STRING, &settings.dorva_path, 0, nullptr, nullptr},
    {"password-file", 0, POPT_ARG_STRING, &settings.password_file, 0, nullptr, nullptr},
    {"ignore-times", 'I', POPT_ARG_NONE, &settings.ignore_times, 0, nullptr, nullptr},
    {"size-only", 0, POPT_ARG_NONE, &settings.size_only, 0, nullptr, nullptr},
    {"modify-window", 0, POPT_ARG_INT, &settings.modify_window, OPT_MODIFY_WINDOW, nullptr,
     nullptr},
    {"one-file-system", 'x', POPT_ARG_NONE, &settings.one_file_system, 0, nullptr, nullptr},
    {"delete", 0, POPT_ARG_NONE, &settings.delete_mode, 0, nullptr, nullptr},
    {"existing", 0, POPT_ARG_NONE, &settings.existing, 0, nullptr, nullptr},
    {"ignore-existing", 0, POPT_ARG_NONE, &settings.ignore_existing, 0, nullptr, nullptr},
    {"delete-after", 0, POPT_ARG_NONE, nullptr, OPT_DELETE_AFTER, nullptr, nullptr},
    {"delete-excluded", 0, POPT_ARG_NONE, nullptr, OPT_DELETE_EXCLUDED, nullptr, nullptr},
    {"force", 0, POPT_ARG_NONE, &settings.force, 0, nullptr, nullptr},
    {"numeric-ids", 0, POPT_ARG_NONE, &settings.numeric_ids, 0, nullptr, nullptr},
    {"exclude", 0, POPT_ARG_STRING, &option_argument, OPT_EXCLUDE, nullptr, nullptr},
    {"include", 0, POPT_ARG_STRING, &option_argument, OPT_INCLUDE, nullptr, nullptr},
    {"exclude-from", 0, POPT_ARG_STRING, &option_argument, OPT_EXCLUDE_FROM, nullptr, nullptr},
    {"include-from", 0, POPT_ARG_STRING, &option_argument, OPT_INCLUDE_FROM, nullptr, nullptr},
    {"safe-links", 0, POPT_ARG_NONE, &settings.safe_links, 0, nullptr, nullptr},
    {"help", 'h', POPT_ARG_NONE, nullptr, OPT_HELP, nullptr, nullptr},
    {"backup", 'b', POPT_ARG_NONE, &settings.backup, 0, nullptr, nullptr},
    {"dry-run", 'n', POPT_ARG_NONE, &settings.dry_run, 0, nullptr, nullptr},
    {"sparse", 'S', POPT_ARG_NONE, &settings.sparse, 0, nullptr, nullptr},
    {"cvs-exclude", 'C', POPT_ARG_NONE, &settings.cvs_exclude, 0, nullptr, nullptr},
    {"update", 'u', POPT_ARG_NONE, &settings.update, 0, nullptr, nullptr},
    {"links", 'l', POPT_ARG_NONE, &settings.links, 0, nullptr, nullptr},
    {"copy-links", 'L', POPT_ARG_NONE, &settings.copy_links, 0, nullptr, nullptr},
    {"whole-file", 'W', POPT_ARG_NONE, nullptr, OPT_WHOLE_FILE, nullptr, nullptr},
    {"no-whole-file", 0, POPT_ARG_NONE, nullptr, OPT_NO_WHOLE_FILE, nullptr, nullptr},
    {"copy-unsafe-links", 0, POPT_ARG_NONE, &settings.copy_unsafe_links, 0, nullptr, nullptr},
    {"perms", 'p', POPT_ARG_NONE, &settings.perms, 0, nullptr, nullptr},
    {"owner", 'o', POPT_ARG_NONE, &settings.owner, 0, nullptr, nullptr},
    {"group", 'g', POPT_ARG_NONE, &settings.group, 0, nullptr, nullptr},
    {"devices", 'D', POPT_ARG_NONE, &settings.devices, 0, nullptr, nullptr},
    {"times", 't', POPT_ARG_NONE, &settings.times, 0, nullptr, nullptr},
    {"checksum", 'c', POPT_ARG_NONE, &settings.checksum, 0, nullptr, nullptr},
    {"verbose", 'v', POPT_ARG_NONE, nullptr, OPT_VERBOSE, nullptr, nullptr},
    {"quiet", 'q', POPT_ARG_NONE, nullptr, OPT_QUIET, nullptr, nullptr},
    {"archive", 'a', POPT_ARG_NONE, nullptr, OPT_ARCHIVE, nullptr, nullptr},
    {"recursive", 'r', POPT_ARG_NONE, &settings.recursive, 0, nullptr, nullptr},
    {"relative", 'R', POPT_ARG_NONE, &settings.relative, 0, nullptr, nullptr},
    {"rsh", 'e', POPT_ARG_STRING, &settings.rsh, 0, nullptr, nullptr},
    {"block-size", 'B', POPT_ARG_INT, &settings.block_size, 0, nullptr, nullptr},
    {"max-delete", 0, POPT_ARG_INT, &settings.max_delete, 0, nullptr, nullptr},
    {"timeout", 0, POPT_ARG_INT, &settings.timeout, 0, nullptr, nullptr},
    {"temp-dir", 'T', POPT_ARG_STRING, &settings.temp_dir, 0, nullptr, nullptr},
    {"compare-dest", 0, POPT_ARG_STRING, &settings.compare_dest, 0, nullptr, nullptr},
    {"link-dest", 0, POPT_ARG_STRING, &option_argument, OPT_LINK_DEST, nullptr, nullptr},
    {"compress", 'z', POPT_ARG_NONE, &settings.compress, 0, nullptr, nullptr},
    {"stats", 0, POPT_ARG_NONE, &settings.stats, 0, nullptr, nullptr},
    {"progress", 0, POPT_ARG_NONE, &settings.progress, 0, nullptr, nullptr},
    {"progress-total", 0, POPT_ARG_NONE, &settings.progress_total, 0, nullptr, nullptr},
    {"partial", 0, POPT_ARG_NONE, &settings.partial, 0, nullptr, nullptr},
    {"ignore-errors", 0, POPT_ARG_NONE, &settings.ignore_errors, 0, nullptr, nullptr},
    {nullptr, 'P', POPT_ARG_NONE, nullptr, OPT_PARTIAL_PROGRESS, nullptr, nullptr},
    {"log-format", 0, POPT_ARG_STRING, &settings.log_format, 0, nullptr, nullptr},
    {"bwlimit", 0, POPT_ARG_INT, &settings.bwlimit, 0, nullptr, nullptr},
    {"backup-dir", 0, POPT_ARG_STRING, &settings.backup_dir, 0, nullptr, nullptr},
    {"hard-links", 'H', POPT_ARG_NONE, nullptr, OPT_HARD_LINKS, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

// The option table above holds every option of the command line: the 58 of
// the push client, --password-file and --progress-total.
static_assert(sizeof option_table / sizeof option_table[0] == 60 + 1);

void refuse_hard_links() {
    snprintf(option_error_text, sizeof option_error_text,
             "hard links are not supported on this %s\n", "client");
    msg_printf(MSG_ERROR, "ERROR: hard links not supported on this platform\n");
}

}  // namespace

int parse_command_line(int* argc, char*** argv) {
    poptContext pc =
        poptGetContext("dorva-up", *argc, const_cast<const char**>(*argv), option_table, 0);
    int rc;
    bool ok = true;
    while (ok && (rc = poptGetNextOpt(pc)) != -1) {
        switch (rc) {
            case OPT_EXCLUDE:
                add_exclude(option_argument, 0);
                break;
            case OPT_INCLUDE:
                add_exclude(option_argument, 1);
                break;
            case OPT_EXCLUDE_FROM:
                load_exclude_file(option_argument, 1, 0);
                break;
            case OPT_INCLUDE_FROM:
                load_exclude_file(option_argument, 1, 1);
                break;
            case OPT_DELETE_AFTER:
                settings.delete_after = 1;
                settings.delete_mode = 1;
                break;
            case OPT_DELETE_EXCLUDED:
                settings.delete_excluded = 1;
                settings.delete_mode = 1;
                break;
            case OPT_WHOLE_FILE:
                settings.whole_file = 1;
                break;
            case OPT_NO_WHOLE_FILE:
                settings.whole_file = 0;
                break;
            case OPT_MODIFY_WINDOW:
                settings.modify_window_given = 1;
                break;
            case OPT_LINK_DEST:
            case OPT_HARD_LINKS:
                refuse_hard_links();
                ok = false;
                break;
            case OPT_QUIET:
                settings.quiet++;
                break;
            case OPT_VERBOSE:
                settings.verbose++;
                break;
            case OPT_VERSION:
                print_version(MSG_INFO);
                fatal(0, "options", __LINE__);
            case OPT_HELP:
                print_usage(MSG_INFO);
                fatal(0, "options", __LINE__);
            case OPT_PARTIAL_PROGRESS:
                settings.progress = 1;
                settings.partial = 1;
                break;
            case OPT_ARCHIVE:
                settings.recursive = 1;
                settings.perms = 1;
                settings.times = 1;
                settings.group = 1;
                settings.owner = 1;
                settings.devices = 1;
                break;
            default:
                // popt's own errors: an unknown option, a missing argument, a bad number.
                snprintf(option_error_text, sizeof option_error_text, "%s%s: %s\n", "",
                         poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(rc));
                ok = false;
                break;
        }
    }
    if (!ok) {
        poptFreeContext(pc);
        return 0;
    }

    // The remaining arguments outlive the context: the sources and the
    // destination are used until the program ends.
    const char** rest = poptGetArgs(pc);
    int count = 0;
    while (rest && rest[count]) ++count;
    static std::vector<std::string> kept_words;
    static std::vector<char*> kept;
    kept_words.assign(rest, rest + count);
    kept.clear();
    for (std::string& word : kept_words) kept.push_back(word.data());
    kept.push_back(nullptr);
    poptFreeContext(pc);
    *argc = count;
    *argv = kept.data();
    return 1;
}

void report_option_error() {
    msg_printf(MSG_LOG, "%s", option_error_text);
    msg_printf(MSG_ERROR, "%s: %s", "dorva-up", option_error_text);
}

void print_version(int cls) {
    msg_printf(cls, "%s version %s  protocol version %d\n", "dorva-up", VERSION_TEXT,
               PROTOCOL_VERSION);
    msg_printf(cls, "Push-only client written in 2026 by the dorva-up developers\n");
    msg_printf(cls, "<https://dorva.example/dorva-up>\n\n");
    msg_printf(cls, "Built on the delta-transfer design of the dorva authors\n");
    msg_printf(cls, "<https://dorva.example/dorva>\n");
    msg_printf(cls, "\n");
    msg_printf(cls,
               "Capabilities: %d-bit files, %ssocketpairs, %shard links, %ssymlinks, "
               "%sbatchfiles, \n",
               32, "no ", "no ", SYMLINKS_CAPABILITY, "no ");
    // The client reaches daemons over IPv6 as well as IPv4.
    msg_printf(cls, "              %sIPv6, %d-bit system inums, %d-bit internal inums\n", "", 16,
               64);
    msg_printf(cls, "\n");
    msg_printf(cls, "dorva-up comes with ABSOLUTELY NO WARRANTY. It is free software: you may\n");
    msg_printf(cls, "redistribute it under the terms of the free-software licence that comes\n");
    msg_printf(cls, "with its source code.\n");
}

void print_usage(int cls) {
    print_version(cls);
    msg_printf(cls,
               "\n%s is a file transfer program capable of efficient remote update\nvia a fast "
               "differencing algorithm. ",
               program_name);
    msg_printf(cls,
               "dorva-up (dorva backup client) is a\nmodified version of dorva, useful for backup. "
               "dorva-up only allows you\nto push data. fetching data, local dorva, and server "
               "features has been\nturned off.\n\n");
    msg_printf(cls, "Usage: %s [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n", program_name);
    msg_printf(cls, "\nOptions\n");
    msg_printf(cls, " -v, --verbose               increase verbosity\n");
    msg_printf(cls, " -q, --quiet                 decrease verbosity\n");
    msg_printf(cls, " -c, --checksum              always checksum\n");
    msg_printf(cls, " -a, --archive               archive mode, equivalent to -rlptgoD\n");
    msg_printf(cls, " -r, --recursive             recurse into directories\n");
    msg_printf(cls, " -R, --relative              use relative path names\n");
    msg_printf(cls, " -b, --backup                make backups (default %s suffix)\n", "~");
    msg_printf(cls, "     --backup-dir            make backups into this directory\n");
    msg_printf(cls, "     --suffix=SUFFIX         override backup suffix\n");
    msg_printf(cls, " -u, --update                update only (don't overwrite newer files)\n");
    msg_printf(cls, " -l, --links                 copy symlinks as symlinks\n");
    msg_printf(cls, " -L, --copy-links            copy the referent of symlinks\n");
    msg_printf(cls, "     --copy-unsafe-links     copy links outside the source tree\n");
    msg_printf(cls, "     --safe-links            ignore links outside the destination tree\n");
    msg_printf(cls, " -H, --hard-links            preserve hard links\n");
    msg_printf(cls, " -p, --perms                 preserve permissions\n");
    msg_printf(cls, " -o, --owner                 preserve owner (root only)\n");
    msg_printf(cls, " -g, --group                 preserve group\n");
    msg_printf(cls, " -D, --devices               preserve devices (root only)\n");
    msg_printf(cls, " -t, --times                 preserve times\n");
    msg_printf(cls, " -S, --sparse                handle sparse files efficiently\n");
    msg_printf(cls, " -n, --dry-run               show what would have been transferred\n");
    msg_printf(cls, " -W, --whole-file            copy whole files, no incremental checks\n");
    msg_printf(cls, "     --no-whole-file         turn off --whole-file\n");
    msg_printf(cls, " -x, --one-file-system       don't cross filesystem boundaries\n");
    msg_printf(cls, " -B, --block-size=SIZE       checksum blocking size (default %d)\n",
               DEFAULT_BLOCK_SIZE);
    msg_printf(cls, " -e, --rsh=COMMAND           specify the remote shell\n");
    msg_printf(cls, "     --dorva-path=PATH       specify path to dorva on the remote machine\n");
    msg_printf(cls, "     --password-file=FILE    read the daemon password from FILE\n");
    msg_printf(cls, " -C, --cvs-exclude           auto ignore files in the same way CVS does\n");
    msg_printf(cls, "     --existing              only update files that already exist\n");
    msg_printf(
        cls,
        "     --ignore-existing       ignore files that already exist on the receiving side\n");
    msg_printf(cls,
               "     --delete                delete files that don't exist on the sending side\n");
    msg_printf(cls,
               "     --delete-excluded       also delete excluded files on the receiving side\n");
    msg_printf(cls, "     --delete-after          delete after transferring, not before\n");
    msg_printf(cls, "     --ignore-errors         delete even if there are IO errors\n");
    msg_printf(cls, "     --max-delete=NUM        don't delete more than NUM files\n");
    msg_printf(cls, "     --partial               keep partially transferred files\n");
    msg_printf(cls,
               "     --force                 force deletion of directories even if not empty\n");
    msg_printf(cls, "     --numeric-ids           don't map uid/gid values by user/group name\n");
    msg_printf(cls, "     --timeout=TIME          set IO timeout in seconds\n");
    msg_printf(cls,
               " -I, --ignore-times          don't exclude files that match length and time\n");
    msg_printf(cls,
               "     --size-only             only use file size when determining if a file should "
               "be transferred\n");
    msg_printf(
        cls,
        "     --modify-window=NUM     Timestamp window (seconds) for file match (default=%d)\n",
        settings.modify_window);
    msg_printf(cls, " -T  --temp-dir=DIR          create temporary files in directory DIR\n");
    msg_printf(cls,
               "     --compare-dest=DIR      also compare destination files relative to DIR\n");
    msg_printf(cls, " -P                          equivalent to --partial --progress\n");
    msg_printf(cls, " -z, --compress              compress file data\n");
    msg_printf(cls, "     --exclude=PATTERN       exclude files matching PATTERN\n");
    msg_printf(cls, "     --exclude-from=FILE     exclude patterns listed in FILE\n");
    msg_printf(cls, "     --include=PATTERN       don't exclude files matching PATTERN\n");
    msg_printf(cls, "     --include-from=FILE     don't exclude patterns listed in FILE\n");
    msg_printf(cls, "     --version               print version number\n");
    msg_printf(cls, "     --stats                 give some file transfer stats\n");
    msg_printf(cls, "     --progress              show progress during transfer\n");
    msg_printf(cls,
               "     --progress-total        show the progress of the whole push in one line\n");
    msg_printf(cls, "     --log-format=FORMAT     log file transfers using specified format\n");
    msg_printf(cls, "     --bwlimit=KBPS          limit I/O bandwidth, KBytes per second\n");
    msg_printf(cls, " -h, --help                  show this help screen\n");
    msg_printf(cls, "\n");
}

void build_server_args(std::vector<std::string>& args, int via_shell) {
    args.emplace_back("--server");
    if (via_shell) {
        // The daemon that the shell starts gets the real options in band.
        args.emplace_back("--daemon");
        return;
    }

    std::string flags = "-";
    flags.append(static_cast<size_t>(settings.verbose > 0 ? settings.verbose : 0), 'v');
    const struct {
        int value;
        char letter;
    } letters[] = {
        {settings.backup, 'b'},   {settings.update, 'u'},          {settings.dry_run, 'n'},
        {settings.links, 'l'},    {settings.copy_links, 'L'},      {settings.whole_file, 'W'},
        {settings.owner, 'o'},    {settings.group, 'g'},           {settings.devices, 'D'},
        {settings.times, 't'},    {settings.perms, 'p'},           {settings.recursive, 'r'},
        {settings.checksum, 'c'}, {settings.cvs_exclude, 'C'},     {settings.ignore_times, 'I'},
        {settings.relative, 'R'}, {settings.one_file_system, 'x'}, {settings.sparse, 'S'},
        {settings.compress, 'z'},
    };
    for (const auto& l : letters)
        if (l.value) flags += l.letter;
    if (flags.size() > 1) args.push_back(flags);

    char word[64];
    auto numeric = [&](const char* format, int value) {
        snprintf(word, sizeof word, format, value);
        args.emplace_back(word);
    };
    if (settings.block_size != DEFAULT_BLOCK_SIZE) numeric("-B%d", settings.block_size);
    if (settings.max_delete) numeric("--max-delete=%d", settings.max_delete);
    if (settings.timeout) numeric("--timeout=%d", settings.timeout);
    if (settings.bwlimit) numeric("--bwlimit=%d", settings.bwlimit);
    if (strcmp(settings.suffix, "~") != 0) {
        args.emplace_back("--suffix");
        args.emplace_back(settings.suffix);
    }
    if (settings.delete_mode && !settings.delete_excluded) args.emplace_back("--delete");
    if (settings.delete_excluded) args.emplace_back("--delete-excluded");
    if (settings.size_only) args.emplace_back("--size-only");
    if (settings.modify_window_given) numeric("--modify-window=%d", settings.modify_window);

    const struct {
        int value;
        const char* word;
    } words[] = {
        {settings.partial, "--partial"},
        {settings.force, "--force"},
        {settings.delete_after, "--delete-after"},
        {settings.ignore_errors, "--ignore-errors"},
        {settings.copy_unsafe_links, "--copy-unsafe-links"},
        {settings.safe_links, "--safe-links"},
        {settings.numeric_ids, "--numeric-ids"},
        {settings.existing, "--existing"},
        {settings.ignore_existing, "--ignore-existing"},
    };
    for (const auto& w : words)
        if (w.value) args.emplace_back(w.word);

    const struct {
        const char* value;
        const char* word;
    } dirs[] = {
        {settings.temp_dir, "--temp-dir"},
        {settings.backup_dir, "--backup-dir"},
        {settings.compare_dest, "--compare-dest"},
    };
    for (const auto& d : dirs) {
        if (!d.value) continue;
        args.emplace_back(d.word);
        args.emplace_back(d.value);
    }
}

std::vector<std::string> remote_shell_words(const char* cmd, const char* host, const char* user,
                                            const char* path) {
    if (!cmd) {
        // An empty variable counts as unset, like an absent one.
        const char* env = do_getenv("DORVA_RSH");
        if (env && *env) cmd = env;
    }

    std::vector<std::string> words;
    if (!cmd) {
        // The default is one word even where its path holds a space.
        std::string missing;
        std::string shell = platform_default_remote_shell(&missing);
        if (shell.empty()) {
            msg_printf(MSG_ERROR, "%s", missing.c_str());
            fatal(EXIT_IPC, "options", __LINE__);
        }
        words.push_back(shell);
        cmd = "";
    }
    // Words are cut at spaces only; there is no quoting.
    for (const char* p = cmd; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char* end = strchr(p, ' ');
        if (!end) end = p + strlen(p);
        words.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    if (words.empty()) {
        // With no shell word the host name would be run as the program.
        msg_printf(MSG_ERROR, "ERROR: the remote shell command is empty\n");
        fatal(EXIT_USAGE, "options", __LINE__);
    }

    bool shell_names_user = false;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-l" && words[i + 1][0] != '-') shell_names_user = true;

    if (user && !(daemon_via_shell && shell_names_user)) {
        words.emplace_back("-l");
        words.emplace_back(user);
    }
    words.emplace_back(host);
    words.emplace_back(settings.dorva_path);
    build_server_args(words, daemon_via_shell);
    words.emplace_back(".");
    if (!daemon_via_shell && path && *path) words.emplace_back(path);
    return words;
}

int do_cmd(const char* cmd, const char* host, const char* user, const char* path, int* from_child,
           int* to_child) {
    std::vector<std::string> words = remote_shell_words(cmd, host, user, path);
    if (settings.verbose >= 4) {
        msg_printf(MSG_INFO, "cmd=");
        for (const std::string& w : words) msg_printf(MSG_INFO, "%s ", w.c_str());
        msg_printf(MSG_INFO, "\n");
    }
    // The child's word list lives as long as the program.
    static std::vector<std::string> child_words;
    static std::vector<char*> child_argv;
    child_words = std::move(words);
    child_argv.clear();
    for (std::string& word : child_words) child_argv.push_back(word.data());
    child_argv.push_back(nullptr);
    return open_shell_transport(child_argv.data(), from_child, to_child);
}
