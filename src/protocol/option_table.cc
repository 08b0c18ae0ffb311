// The table, in the order of the help text, and the two ends of the remote
// command read off it. The peer orders 1 to 20 are the letters of the flag
// word in the order it spells them; 21 on are the other words in the order
// they follow it. A text that is null is never sent. The table checks
// itself at compile time: an option that travels has a place of its own, a
// letter a short name, a number an integer field.
#include "protocol/option_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <numeric>
#include <string_view>

namespace {

using s = settings_record;
using arg = option_argument;
using act = option_action;
using form = peer_form;

constexpr int_field ARCHIVE_IMPLIES[] = {&s::recursive, &s::perms, &s::times,
                                         &s::group,     &s::owner, &s::devices};
// The -P row has neither a field nor a peer form, so this list is its whole effect. On the remote
// command it shows up only as --partial, through the row of that name; progress has no peer form
// and stays on the client's side.
constexpr int_field PARTIAL_PROGRESS_IMPLIES[] = {&s::progress, &s::partial};
// Shared by --delete-excluded and --delete-after. The peer applies the list as well, through
// note_given, which is why --delete can stay unsent when --delete-excluded goes out.
constexpr int_field DELETE_IMPLIED[] = {&s::delete_mode};

// Largest -B the peer takes; larger blocks make no sense and would only
// size buffers.
constexpr int32_t MAX_BLOCK_LENGTH = 1 << 24;

// One option to a row, as the help text lists them.
// clang-format off
constexpr option_row ROWS[] = {
    {.long_name = "verbose", .short_name = 'v', .action = act::count, .number = &s::verbose,
     .help = "increase verbosity", .form = form::letter, .peer_order = 1},
    {.long_name = "quiet", .short_name = 'q', .action = act::count, .number = &s::quiet,
     .help = "decrease verbosity"},
    {.long_name = "checksum", .short_name = 'c', .number = &s::checksum,
     .help = "always checksum", .form = form::letter, .peer_order = 14},
    {.long_name = "archive", .short_name = 'a', .implies = ARCHIVE_IMPLIES,
     .help = "archive mode, equivalent to -rlptgoD"},
    {.long_name = "recursive", .short_name = 'r', .number = &s::recursive,
     .help = "recurse into directories", .form = form::letter, .peer_order = 13},
    {.long_name = "relative", .short_name = 'R', .number = &s::relative,
     .help = "use relative path names", .form = form::letter, .peer_order = 17},
    {.long_name = "backup", .short_name = 'b', .number = &s::backup,
     .help = "make backups (default %s suffix)", .shows = help_shows::default_suffix,
     .form = form::letter, .peer_order = 2},
    {.long_name = "backup-dir", .argument = arg::text, .text = &s::backup_dir,
     .help = "make backups into this directory", .form = form::value_words, .peer_order = 40},
    {.long_name = "suffix", .argument = arg::text, .text = &s::suffix,
     .help = "override backup suffix", .value_name = "SUFFIX", .form = form::value_words,
     .peer_order = 25},
    {.long_name = "update", .short_name = 'u', .number = &s::update,
     .help = "update only (don't overwrite newer files)", .form = form::letter, .peer_order = 3},
    {.long_name = "links", .short_name = 'l', .number = &s::links,
     .help = "copy symlinks as symlinks", .form = form::letter, .peer_order = 5},
    {.long_name = "copy-links", .short_name = 'L', .number = &s::copy_links,
     .help = "copy the referent of symlinks", .form = form::letter, .peer_order = 6},
    {.long_name = "copy-unsafe-links", .number = &s::copy_unsafe_links,
     .help = "copy links outside the source tree", .form = form::word, .peer_order = 34},
    {.long_name = "safe-links", .number = &s::safe_links,
     .help = "ignore links outside the destination tree", .form = form::word, .peer_order = 35},
    {.long_name = "hard-links", .short_name = 'H', .action = act::refuse_hard_links,
     .help = "preserve hard links"},
    {.long_name = "perms", .short_name = 'p', .number = &s::perms,
     .help = "preserve permissions", .form = form::letter, .peer_order = 12},
    {.long_name = "owner", .short_name = 'o', .number = &s::owner,
     .help = "preserve owner (root only)", .form = form::letter, .peer_order = 8},
    {.long_name = "group", .short_name = 'g', .number = &s::group,
     .help = "preserve group", .form = form::letter, .peer_order = 9},
    {.long_name = "devices", .short_name = 'D', .number = &s::devices,
     .help = "preserve devices (root only)", .form = form::letter, .peer_order = 10},
    {.long_name = "times", .short_name = 't', .number = &s::times,
     .help = "preserve times", .form = form::letter, .peer_order = 11},
    {.long_name = "sparse", .short_name = 'S', .number = &s::sparse,
     .help = "handle sparse files efficiently", .form = form::letter, .peer_order = 19},
    {.long_name = "dry-run", .short_name = 'n', .number = &s::dry_run,
     .help = "show what would have been transferred", .form = form::letter, .peer_order = 4},
    {.long_name = "whole-file", .short_name = 'W', .number = &s::whole_file,
     .help = "copy whole files, no incremental checks", .form = form::letter, .peer_order = 7},
    // Travels as the absence of the letter W.
    {.long_name = "no-whole-file", .number = &s::whole_file, .set_to = 0,
     .help = "turn off --whole-file"},
    {.long_name = "one-file-system", .short_name = 'x', .number = &s::one_file_system,
     .help = "don't cross filesystem boundaries", .form = form::letter, .peer_order = 18},
    {.long_name = "block-size", .short_name = 'B', .argument = arg::integer,
     .number = &s::block_size, .help = "checksum blocking size (default %d)", .value_name = "SIZE",
     .shows = help_shows::default_block_size, .form = form::letter_number, .peer_order = 21,
     .peer_min = 1, .peer_max = MAX_BLOCK_LENGTH, .peer_refusal = "invalid block size"},
    {.long_name = "rsh", .short_name = 'e', .argument = arg::text, .text = &s::rsh,
     .help = "specify the remote shell", .value_name = "COMMAND"},
    {.long_name = "dorva-path", .argument = arg::text, .text = &s::dorva_path,
     .help = "specify path to dorva on the remote machine", .value_name = "PATH"},
    {.long_name = "password-file", .argument = arg::text, .text = &s::password_file,
     .help = "read the daemon password from FILE", .value_name = "FILE"},
    {.long_name = "cvs-exclude", .short_name = 'C', .number = &s::cvs_exclude,
     .help = "auto ignore files in the same way CVS does", .form = form::letter,
     .peer_order = 15},
    {.long_name = "existing", .number = &s::existing,
     .help = "only update files that already exist", .form = form::word, .peer_order = 37},
    {.long_name = "ignore-existing", .number = &s::ignore_existing,
     .help = "ignore files that already exist on the receiving side", .form = form::word,
     .peer_order = 38},
    // --delete-excluded says it on the peer's side.
    {.long_name = "delete", .number = &s::delete_mode,
     .help = "delete files that don't exist on the sending side", .form = form::word,
     .peer_order = 26, .unless = &s::delete_excluded},
    {.long_name = "delete-excluded", .number = &s::delete_excluded, .implies = DELETE_IMPLIED,
     .help = "also delete excluded files on the receiving side", .form = form::word,
     .peer_order = 27},
    {.long_name = "delete-after", .number = &s::delete_after, .implies = DELETE_IMPLIED,
     .help = "delete after transferring, not before", .form = form::word, .peer_order = 32},
    {.long_name = "ignore-errors", .number = &s::ignore_errors,
     .help = "delete even if there are IO errors", .form = form::word, .peer_order = 33},
    {.long_name = "max-delete", .argument = arg::integer, .number = &s::max_delete,
     .help = "don't delete more than NUM files", .value_name = "NUM", .form = form::number_word,
     .peer_order = 22},
    {.long_name = "partial", .number = &s::partial, .help = "keep partially transferred files",
     .form = form::word, .peer_order = 30},
    {.long_name = "force", .number = &s::force,
     .help = "force deletion of directories even if not empty", .form = form::word,
     .peer_order = 31},
    {.long_name = "numeric-ids", .number = &s::numeric_ids,
     .help = "don't map uid/gid values by user/group name", .form = form::word,
     .peer_order = 36},
    {.long_name = "timeout", .argument = arg::integer, .number = &s::timeout,
     .help = "set IO timeout in seconds", .value_name = "TIME", .form = form::number_word,
     .peer_order = 23},
    {.long_name = "ignore-times", .short_name = 'I', .number = &s::ignore_times,
     .help = "don't exclude files that match length and time", .form = form::letter,
     .peer_order = 16},
    {.long_name = "size-only", .number = &s::size_only,
     .help = "only use file size when determining if a file should be transferred",
     .form = form::word, .peer_order = 28},
    // Sent whenever it was given, 0 too.
    {.long_name = "modify-window", .argument = arg::integer, .number = &s::modify_window,
     .given = &s::modify_window_given,
     .help = "Timestamp window (seconds) for file match (default=%d)", .value_name = "NUM",
     .shows = help_shows::current_value, .form = form::number_word, .peer_order = 29,
     .peer_min = INT32_MIN},
    {.long_name = "temp-dir", .short_name = 'T', .argument = arg::text, .text = &s::temp_dir,
     .help = "create temporary files in directory DIR", .value_name = "DIR",
     .help_comma = false, .form = form::value_words, .peer_order = 39},
    {.long_name = "compare-dest", .argument = arg::text, .text = &s::compare_dest,
     .help = "also compare destination files relative to DIR", .value_name = "DIR",
     .form = form::value_words, .peer_order = 41},
    {.short_name = 'P', .implies = PARTIAL_PROGRESS_IMPLIES,
     .help = "equivalent to --partial --progress"},
    {.long_name = "compress", .short_name = 'z', .number = &s::compress,
     .help = "compress file data", .form = form::letter, .peer_order = 20},
    {.long_name = "exclude", .argument = arg::text, .action = act::exclude,
     .help = "exclude files matching PATTERN", .value_name = "PATTERN"},
    {.long_name = "exclude-from", .argument = arg::text, .action = act::exclude_from,
     .help = "exclude patterns listed in FILE", .value_name = "FILE"},
    {.long_name = "include", .argument = arg::text, .action = act::include,
     .help = "don't exclude files matching PATTERN", .value_name = "PATTERN"},
    {.long_name = "include-from", .argument = arg::text, .action = act::include_from,
     .help = "don't exclude patterns listed in FILE", .value_name = "FILE"},
    {.long_name = "version", .action = act::version, .help = "print version number"},
    {.long_name = "stats", .number = &s::stats, .help = "give some file transfer stats"},
    {.long_name = "progress", .number = &s::progress, .help = "show progress during transfer"},
    {.long_name = "progress-total", .number = &s::progress_total,
     .help = "show the progress of the whole push in one line"},
    {.long_name = "log-format", .argument = arg::text, .text = &s::log_format,
     .help = "log file transfers using specified format", .value_name = "FORMAT"},
    {.long_name = "bwlimit", .argument = arg::integer, .number = &s::bwlimit,
     .help = "limit I/O bandwidth, KBytes per second", .value_name = "KBPS",
     .form = form::number_word, .peer_order = 24},
    {.long_name = "help", .short_name = 'h', .action = act::help, .help = "show this help screen"},
    // Named in no help line.
    {.long_name = "link-dest", .argument = arg::text, .action = act::refuse_hard_links},
};
// clang-format on

constexpr size_t ROW_COUNT = std::size(ROWS);

// The form alone decides this. row_is_whole makes peer_order agree with it, so a row that stays
// behind never has a positive place.
constexpr bool travels(const option_row& r) {
    return r.form != form::none;
}

// Whether a row is written so that the client's parser and both ends of the
// remote command can use it as it says.
constexpr bool row_is_whole(const option_row& r) {
    if (!r.long_name && !r.short_name) return false;
    // The form cases below lean on these argument rules. An integer argument guarantees a number
    // field, so letter_number and number_word need not ask for one; a text field leaves only a
    // text argument possible, so value_words need not ask for that.
    if (r.argument == arg::integer && (!r.number || r.text)) return false;
    // A text row may lack a text field altogether: the exclude and include rows hand their value
    // to their action instead. Only a number field is ruled out.
    if (r.argument == arg::text && r.number) return false;
    if (r.argument == arg::none && r.text) return false;
    // take_letters adds to the field of a count row and peer_option_words repeats the letter by
    // it, both without a null test, so a count row without a number must not compile.
    if (r.action == act::count && (!r.number || r.argument != arg::none)) return false;
    if (travels(r) != (r.peer_order > 0)) return false;
    switch (r.form) {
        case form::none:
            return true;
        // A letter carries no value: the peer stores the row's set_to, or adds 1 for a count. An
        // option with an argument would lose it on the way, hence arg::none.
        case form::letter:
            return r.short_name && r.number && r.argument == arg::none;
        case form::letter_number:
            return r.short_name && r.argument == arg::integer;
        case form::word:
            return r.long_name && r.number && r.argument == arg::none;
        case form::number_word:
            return r.long_name && r.argument == arg::integer;
        case form::value_words:
            return r.long_name && r.text;
    }
    // Reached only by a form outside the enumeration; such a row fails the check.
    return false;
}

// Compares each row with the rows after it, so each pair is seen once. The cost is quadratic but
// falls on the compiler alone, as the static_assert below is the only caller.
constexpr bool table_is_whole() {
    int travelling = 0;
    for (size_t i = 0; i < ROW_COUNT; ++i) {
        const option_row& a = ROWS[i];
        if (!row_is_whole(a)) return false;
        if (travels(a)) ++travelling;
        for (size_t j = i + 1; j < ROW_COUNT; ++j) {
            const option_row& b = ROWS[j];
            // Rows without a short name all hold 0 and would count as duplicates of each other
            // without the first test.
            if (a.short_name && a.short_name == b.short_name) return false;
            if (a.long_name && b.long_name && std::string_view(a.long_name) == b.long_name)
                return false;
            // Testing a alone is enough: if b stays behind, its place is not positive and cannot
            // equal the place of a row that travels.
            if (travels(a) && a.peer_order == b.peer_order) return false;
        }
    }
    // The places are 1 to the number of rows that travel, each once.
    for (const option_row& r : ROWS)
        if (r.peer_order > travelling) return false;
    // The flag word comes first: its letters have the first places.
    int last_letter = 0;
    // Distinct places from 1 up, none above the number of travelling rows, are exactly 1 to that
    // number. If no other form then sits below the highest letter, the letters fill an unbroken
    // run from 1: the 20 letters hold 1 to 20, and -B starts the other words at 21. A new letter
    // therefore takes 21 and moves every later word up by one.
    for (const option_row& r : ROWS)
        if (r.form == form::letter) last_letter = std::max(last_letter, r.peer_order);
    for (const option_row& r : ROWS)
        if (travels(r) && r.form != form::letter && r.peer_order < last_letter) return false;
    return true;
}
// A broken rule stops the build here without naming the row, so the row last touched has to be
// held against the checks above.
static_assert(table_is_whole());

// The rows' indexes in their peer order (the rows that do not travel first).
constexpr std::array<size_t, ROW_COUNT> BY_PEER_ORDER = [] {
    std::array<size_t, ROW_COUNT> order{};
    std::iota(order.begin(), order.end(), size_t{0});
    // std::sort is not stable, so the rows with place 0 come in no fixed order among themselves.
    // That never shows in the words sent, because peer_option_words skips them; the travelling
    // rows have distinct places and thus one possible order.
    std::sort(order.begin(), order.end(),
              [](size_t a, size_t b) { return ROWS[a].peer_order < ROWS[b].peer_order; });
    return order;
}();

// What must_send compares against. A setting equal to its default is left unsent and the peer
// fills in its own default, so a default that differs between the two ends would change the
// meaning of a command without any refusal.
constexpr settings_record DEFAULTS{};

// Two nulls are equal and a null differs from every text, the empty one included. strcmp runs only
// when both pointers are there, since passing it a null is undefined.
bool same_text(const char* a, const char* b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// Whether the peer must be told: the option appeared (when that is what
// counts) or its setting is not the default.
bool must_send(const option_row& r, const settings_record& o) {
    // This comes first because the field's own value may ask to be sent. With delete_mode and
    // delete_excluded both set, only --delete-excluded goes out, and the peer gets delete_mode
    // back from what that row implies.
    if (r.unless && o.*r.unless) return false;
    // The given field settles the matter both ways: a modify window equal to the default is sent
    // if it was given, and one changed without setting the given field is not.
    if (r.given) return o.*r.given != 0;
    if (r.number) return o.*r.number != DEFAULTS.*r.number;
    // The callers ask only about rows that travel, and row_is_whole gives each of those a number
    // or a text, so the text field is there at this point.
    return o.*r.text && !same_text(o.*r.text, DEFAULTS.*r.text);
}

// The peer calls this after storing the option's own field. Implied fields are overwritten with 1
// whatever they held, so only a field for which 1 means "on" belongs in an implies list.
void note_given(const option_row& r, settings_record* o) {
    for (int_field f : r.implies) o->*f = 1;
    if (r.given) o->*r.given = 1;
}

// Takes the whole text as one decimal number within peer_min and peer_max, both inclusive, and
// leaves *out alone on failure. For -B, "16777216" passes, while "0" and "16777217" are out of
// range.
bool parse_number(std::string_view text, const option_row& r, int32_t* out) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks and takes no plus sign, and it stops quietly at the first odd
    // character, so "12x" is caught only by comparing ptr with end. An empty text or a number too
    // large for 32 bits comes back in ec.
    if (ec != std::errc() || ptr != end || text.empty() || value < r.peer_min || value > r.peer_max)
        return false;
    *out = value;
    return true;
}

// Reads a bundled word such as "-vvr" from its second character on, the dash being skipped.
// Letters before an unknown one have already changed *o by the time the word is refused, so the
// record must be dropped then, as parse_peer_option_words does.
bool take_letters(const std::string& word, settings_record* o, std::string* refusal) {
    for (size_t i = 1; i < word.size(); ++i) {
        const option_row* row = nullptr;
        for (const option_row& r : ROWS)
            if (r.form == form::letter && r.short_name == word[i]) row = &r;
        // Only rows of form letter match, so options that have a short name but do not travel as a
        // letter end up here: "-a" is refused, and so is "-vB1024" at its B.
        if (!row) {
            *refusal =
                "unknown option letter '" + std::string(1, word[i]) + "' in \"" + word + "\"";
            return false;
        }
        // A count adds up over the word and over several flag words: "-vv" and "-v" "-v" both
        // raise verbose by 2. A plain flag may be repeated without further effect.
        if (row->action == act::count)
            ++(o->*row->number);
        else
            o->*row->number = row->set_to;
        note_given(*row, o);
    }
    return true;
}

// Takes words[*at] (and, for a value, the word after it).
bool take_word(const std::vector<std::string>& words, size_t* at, settings_record* o,
               std::string* refusal) {
    // *at ends on the last word used, and the loop in parse_peer_option_words steps past it. After
    // a refusal it still stands on the refused word.
    const std::string& w = words[*at];
    for (const option_row& r : ROWS) {
        // The glued number has to be looked for before the flag word, since both start with a
        // single dash: take_letters would refuse "-B1024" at its first letter.
        if (r.form != form::letter_number || w.size() < 2 || w[0] != '-' || w[1] != r.short_name)
            continue;
        int32_t value;
        // For "-B1024" the text parsed is "1024". A bare "-B" leaves an empty text and is refused
        // as a bad number, not as an unknown option.
        if (!parse_number(std::string_view(w).substr(2), r, &value)) {
            *refusal = std::string(r.peer_refusal) + " in \"" + w + "\"";
            return false;
        }
        o->*r.number = value;
        note_given(r, o);
        return true;
    }
    // A lone "-" is too short for a flag word; it falls through with an empty name and is refused
    // as unknown.
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-') return take_letters(w, o, refusal);
    // The name stays empty for every word that does not start with two dashes, and for "--"
    // itself. The loop below then skips every row and the word is refused.
    const std::string_view name = w.starts_with("--") ? std::string_view(w).substr(2) : "";
    for (const option_row& r : ROWS) {
        if (name.empty() || !r.long_name) continue;
        const std::string_view long_name = r.long_name;
        // Names are compared whole, so "--delete" cannot take "--delete-after" and no abbreviation
        // is accepted. Options of form none match no branch: "--version" is refused as unknown.
        if (r.form == form::word && name == long_name) {
            o->*r.number = r.set_to;
        } else if (r.form == form::number_word && name.starts_with(long_name) &&
                   name.size() > long_name.size() && name[long_name.size()] == '=') {
            int32_t value;
            // For "--timeout=30" the name is "timeout=30"; the character at index 7 is the equals
            // sign and "30" is parsed. Plain "--timeout" matches no branch and is refused, while
            // "--timeout=" is refused as a bad number.
            if (!parse_number(name.substr(long_name.size() + 1), r, &value)) {
                *refusal = std::string(r.peer_refusal) + " in \"" + w + "\"";
                return false;
            }
            o->*r.number = value;
        } else if (r.form == form::value_words && name == long_name) {
            // The bound is tested before *at moves, so a refusal here leaves *at on the option
            // word.
            if (*at + 1 >= words.size()) {
                *refusal = "missing value after \"" + w + "\"";
                return false;
            }
            // The value is taken as it stands, even if it starts with a dash or is ".": after
            // "--suffix" a "." is the suffix and does not end the options. Only a pointer into the
            // string is stored, so changing or moving the words would leave it dangling.
            o->*r.text = words[++*at].c_str();
        } else {
            continue;
        }
        note_given(r, o);
        return true;
    }
    *refusal = "unknown option \"" + w + "\"";
    return false;
}

}  // namespace

// The span refers to a constant array with static storage, so it and the names in it stay valid
// for the whole run of the program.
std::span<const option_row> option_table() {
    return ROWS;
}

std::vector<std::string> peer_option_words(const settings_record& o) {
    std::vector<std::string> words;
    std::string flags = "-";
    for (size_t i : BY_PEER_ORDER) {
        const option_row& r = ROWS[i];
        if (r.form != form::letter) continue;
        // The letter is repeated by the field itself, not by its distance from the default:
        // verbose 2 gives "vv". A value below zero is cut to 0, as the conversion to size_t would
        // otherwise ask for an enormous string.
        if (r.action == act::count)
            flags.append(static_cast<size_t>(std::max(o.*r.number, 0)), r.short_name);
        else if (must_send(r, o))
            flags += r.short_name;
    }
    // The string starts as "-", so a size of 1 means that no letter was due. A lone "-" must not
    // go out, as take_word refuses it.
    if (flags.size() > 1) words.push_back(flags);

    for (size_t i : BY_PEER_ORDER) {
        const option_row& r = ROWS[i];
        if (r.form == form::none || r.form == form::letter || !must_send(r, o)) continue;
        // Only a letter_number row can get here without a long name, and it does not use this
        // string; row_is_whole demands a long name for the other forms.
        const std::string name = r.long_name ? std::string("--") + r.long_name : "";
        switch (r.form) {
            case form::letter_number:
                words.push_back(std::string("-") + r.short_name + std::to_string(o.*r.number));
                break;
            case form::word:
                words.push_back(name);
                break;
            case form::number_word:
                words.push_back(name + "=" + std::to_string(o.*r.number));
                break;
            case form::value_words:
                // Two separate words, so the value needs no escaping at this level and may contain
                // blanks or an equals sign. take_word relies on the value coming directly after
                // its name.
                words.push_back(name);
                words.emplace_back(o.*r.text);
                break;
            // Both forms were skipped at the top of the loop. Listing them keeps the switch
            // complete, so a compiler that warns about unhandled enumerators points here when a
            // form is added.
            case form::none:
            case form::letter:
                break;
        }
    }
    return words;
}

std::optional<settings_record> parse_peer_option_words(const std::vector<std::string>& words,
                                                       size_t* at, std::string* refusal) {
    settings_record o;
    // Each pass handles one option, and take_word itself moves *at over a value, so the "." test
    // sees only words in option position. With no words left at the start the result is the plain
    // defaults. A refusal drops the half-filled record.
    for (; *at < words.size() && words[*at] != "."; ++*at)
        if (!take_word(words, at, &o, refusal)) return std::nullopt;
    return o;
}
