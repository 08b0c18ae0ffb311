// The one table of dorva-up's options. Each row gives an option's names,
// its argument, the field of the settings record it sets, its help line and
// how it travels to the receiving peer. The client's parser and help text
// (driver/options) and both ends of the remote command (the words the client
// starts the peer with, and the peer's parse of them, here) are all read off
// it, so that they cannot drift apart: adding an option is adding a row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/settings.h"

using int_field = int settings_record::*;
using text_field = const char* settings_record::*;

// What follows the option on the command line.
enum class option_argument : uint8_t { none, integer, text };

// What the client's parser does with the option.
enum class option_action : uint8_t {
    store,              // a flag stores set_to, a number or a text its value
    count,              // adds 1 to its field
    version,            // prints the version screen and ends the program
    help,               // prints the help text and ends the program
    exclude,            // the value is an exclude pattern
    include,            // the value is an include pattern
    exclude_from,       // the value names a file of exclude patterns
    include_from,       // the value names a file of include patterns
    refuse_hard_links,  // always refused: the file list carries no hard links
};

// How the option reaches the peer. The peer takes exactly the words these
// forms produce and refuses every other word.
enum class peer_form : uint8_t {
    none,           // it does not; the peer refuses it
    letter,         // its short name in the bundled flag word ("-vlogDtpr"), once per count
    letter_number,  // its short name with the number glued on ("-B1024")
    word,           // "--name"
    number_word,    // "--name=N"
    value_words,    // "--name", then the value as a word of its own
};

// What the one "%s" or "%d" of a help line shows.
enum class help_shows : uint8_t {
    nothing,
    default_suffix,      // the backup suffix by default, whatever was given
    default_block_size,  // DEFAULT_BLOCK_SIZE, whatever was given
    current_value,       // the row's number as it stands
};

struct option_row {
    const char* long_name = nullptr;  // without "--"; null: only the short name
    char short_name = 0;              // 0: none
    option_argument argument = option_argument::none;
    option_action action = option_action::store;
    int_field number = nullptr;               // the flag, counter or number it sets
    text_field text = nullptr;                // the text it sets
    int set_to = 1;                           // what a flag stores
    std::span<const int_field> implies = {};  // flags it sets to 1 as well
    int_field given = nullptr;                // set to 1 whenever the option appears

    const char* help = nullptr;        // the help line's description; null: no line
    const char* value_name = nullptr;  // "SIZE" of "--block-size=SIZE"
    help_shows shows = help_shows::nothing;
    bool help_comma = true;  // false: " -T  --temp-dir=DIR", without the comma

    peer_form form = peer_form::none;
    int peer_order = 0;          // place in the flag word and among the other words
    int_field unless = nullptr;  // not sent while this flag is set (it implies this one)
    int32_t peer_min = 0;        // the numbers the peer takes
    int32_t peer_max = INT32_MAX;
    const char* peer_refusal = "invalid number";  // what a bad number is called
};

// Every option of the command line, in the order of the help text.
std::span<const option_row> option_table();

// The words that follow "--server" on the peer's command line for the
// options given: the flag word (when it has a letter), then the other words in
// their peer order. A word is sent when its setting differs from the
// default, or, for an option with a given field, when it appeared at all.
std::vector<std::string> peer_option_words(const settings_record& options);

// The peer's parse of those words, from words[*at] up to the "." (or the
// end), where *at is left. Each word sets what it stands for in a record of
// defaults, together with what it implies; the texts point into words,
// which must outlive the record. A word in none of the forms the table sends
// (an option that does not travel, or one spelt as it is not sent) is
// refused: nullopt, with the reason in *refusal.
std::optional<settings_record> parse_peer_option_words(const std::vector<std::string>& words,
                                                       size_t* at, std::string* refusal);
