// The manual pages and the bash completion against the programs they
// describe: the options of `dorva-up --help` in dorva-up(1), in the same
// order; the options of dorva's usage text and every word its server takes
// (from the option table) in dorva(1); the configuration keys that the daemon's parser knows in
// dorvad.conf(5) (words and keys each confirmed by the program itself);
// every page rendered by man(1) without a warning; the exit codes of the
// user guide and of dorva-up(1) alike; the README's size, Quick start and
// relative links, and the daemon guide naming every key; the first-contact errors of DIAGNOSTICS
// as the client really prints them; the example configuration accepted; and
// the completions offering exactly the options of --help (dorva-up) and of
// the usage text (dorva), with the right kind of value after each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "protocol/option_table.h"
#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

const std::string SOURCE_DIR = DORVA_SOURCE_DIR;
const char* const PAGES[] = {"man/dorva-up.1", "man/dorva.1", "man/dorvad.conf.5"};

std::string source_text(const std::string& relative) {
    std::optional<std::string> text = read_file(SOURCE_DIR + "/" + relative);
    EXPECT_TRUE(text.has_value()) << relative;
    return text.value_or("");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// A roff line as the reader sees its words: font changes dropped, "\-" a
// hyphen, quotes of macro arguments and the macro name itself gone.
std::string plain_roff(const std::string& line) {
    std::string s = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    s = std::regex_replace(s, std::regex(R"(\\ )"), " ");
    s = std::regex_replace(s, std::regex(R"(^\.[A-Z]+ ?)"), "");
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    return s;
}

// The whole page as plain text, for searching.
std::string plain_page(const std::string& relative) {
    std::string text;
    for (const std::string& l : lines_of(source_text(relative))) text += plain_roff(l) + "\n";
    return text;
}

// Whether an option appears in text as a word of its own ("--delete" is not
// found in "--delete-after").
bool mentions(const std::string& text, const std::string& option) {
    std::regex word("(^|[^A-Za-z-])" + option + "($|[^A-Za-z-])");
    return std::regex_search(text, word);
}

// The tag lines (the line after each ".TP") of one ".SH" section, plain.
std::vector<std::string> section_tags(const std::string& page, const std::string& section) {
    std::vector<std::string> tags;
    bool inside = false;
    std::vector<std::string> lines = lines_of(page);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind(".SH", 0) == 0) {
            std::string name = plain_roff(l);
            inside = name == section;
            continue;
        }
        if (inside && l == ".TP" && i + 1 < lines.size()) tags.push_back(plain_roff(lines[i + 1]));
    }
    return tags;
}

// One option as --help names it: the short form, the long form, or both.
struct option_names {
    std::string short_name;
    std::string long_name;
    bool operator==(const option_names&) const = default;
};

std::ostream& operator<<(std::ostream& os, const option_names& o) {
    return os << "{" << o.short_name << " " << o.long_name << "}";
}

// The short and long option named in a text such as "-B, --block-size=SIZE".
option_names names_in(const std::string& text) {
    option_names o;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"((?:^|[ ,])(-[A-Za-z])(?=[ ,]|$))")))
        o.short_name = m[1];
    if (std::regex_search(text, m, std::regex(R"(--[a-z][a-z-]*)"))) o.long_name = m[0];
    return o;
}

// The option lines of the help text, in order.
std::vector<option_names> help_options() {
    run_result r = run_program({DORVA_UP_BIN, "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<option_names> options;
    bool inside = false;
    for (const std::string& l : lines_of(r.out)) {
        if (l == "Options") {
            inside = true;
            continue;
        }
        if (!inside || l.size() < 6 || l[0] != ' ') continue;
        // The columns: " -x, --long" or "     --long" before the description.
        option_names o = names_in(l.substr(0, 29));
        if (!o.short_name.empty() || !o.long_name.empty()) options.push_back(o);
    }
    return options;
}

// --- dorva-up(1) ----------------------------------------------------------

TEST(docs_pages, client_page_lists_every_help_option_in_order) {
    std::vector<option_names> help = help_options();
    // The help text has 57 option lines; a parse that finds few is broken.
    ASSERT_GE(help.size(), 50u);
    std::vector<option_names> page;
    for (const std::string& tag : section_tags(source_text("man/dorva-up.1"), "OPTIONS"))
        page.push_back(names_in(tag));
    EXPECT_EQ(page, help);
}

TEST(docs_pages, client_page_names_every_environment_variable) {
    std::set<std::string> tagged;
    for (const std::string& tag : section_tags(source_text("man/dorva-up.1"), "ENVIRONMENT")) {
        std::smatch m;
        for (std::string rest = tag; std::regex_search(rest, m, std::regex("[A-Z_]{3,}"));
             rest = m.suffix())
            tagged.insert(m[0]);
    }
    for (const char* name : {"DORVA_RSH", "DORVA_PROXY", "DORVA_PASSWORD", "USER", "LOGNAME",
                             "HOME", "CVSIGNORE", "POSIXLY_CORRECT", "POSIX_ME_HARDER"})
        EXPECT_TRUE(tagged.count(name)) << name;
}

// The environment variables that a program's own code reads.
std::set<std::string> variables_read_in(const std::vector<std::string>& dirs) {
    std::set<std::string> names;
    for (const std::string& dir : dirs) {
        for (const auto& e : std::filesystem::directory_iterator(SOURCE_DIR + "/" + dir)) {
            std::string file = e.path().filename().string();
            if (file.size() < 3 || file.compare(file.size() - 3, 3, ".cc") != 0 ||
                file.find("_test.cc") != std::string::npos)
                continue;
            std::string code = source_text(dir + "/" + file);
            std::smatch m;
            for (; std::regex_search(code, m, std::regex(R"re(getenv\("([A-Z_]+)"\))re"));
                 code = m.suffix())
                names.insert(m[1]);
        }
    }
    return names;
}

TEST(docs_pages, pages_name_every_variable_their_program_reads) {
    struct page_case {
        const char* page;
        std::vector<std::string> dirs;  // the code of its program
    };
    const page_case cases[] = {
        {"man/dorva-up.1",
         {"src/driver", "src/protocol", "src/filelist", "src/sender", "src/transport"}},
        {"man/dorva.1", {"src/receiver", "src/daemon"}},
    };
    for (const page_case& c : cases) {
        std::set<std::string> read = variables_read_in(c.dirs);
        EXPECT_FALSE(read.empty()) << c.page;
        std::string page = plain_page(c.page);
        for (const std::string& name : read)
            EXPECT_TRUE(mentions(page, name)) << name << " is not in " << c.page;
    }
}

// Every exit code of the client's table, with its number, in EXIT STATUS.
TEST(docs_pages, client_page_lists_every_exit_code) {
    std::set<int> tagged;
    for (const std::string& tag : section_tags(source_text("man/dorva-up.1"), "EXIT STATUS")) {
        EXPECT_TRUE(!tag.empty() && isdigit(static_cast<unsigned char>(tag[0]))) << tag;
        if (!tag.empty() && isdigit(static_cast<unsigned char>(tag[0])))
            tagged.insert(std::stoi(tag));
    }
    std::string log_header = source_text("src/base/log.h");
    std::smatch m;
    int found = 0;
    for (std::string rest = log_header;
         std::regex_search(rest, m, std::regex(R"(constexpr int (EXIT_[A-Z_]+) = (\d+);)"));
         rest = m.suffix(), ++found)
        EXPECT_TRUE(tagged.count(std::stoi(m[2]))) << m[1] << " = " << m[2];
    EXPECT_GE(found, 20);
}

// The numbers of a man page's EXIT STATUS tags.
std::set<int> page_exit_codes() {
    std::set<int> codes;
    for (const std::string& tag : section_tags(source_text("man/dorva-up.1"), "EXIT STATUS"))
        if (!tag.empty() && isdigit(static_cast<unsigned char>(tag[0])))
            codes.insert(std::stoi(tag));
    return codes;
}

// The user guide's list "Exit codes: 0 success, 1 usage, ...; a remote
// shell ..." gives the same codes as the man page.
TEST(docs_pages, user_guide_and_client_page_list_the_same_exit_codes) {
    std::string readme = source_text("docs/user-guide.md");
    size_t at = readme.find("Exit codes: ");
    ASSERT_NE(at, std::string::npos);
    std::string list = readme.substr(at, readme.find(';', at) - at);
    std::set<int> listed;
    std::smatch m;
    for (std::string rest = list; std::regex_search(rest, m, std::regex(R"((\d+) [A-Za-z])"));
         rest = m.suffix())
        listed.insert(std::stoi(m[1]));
    std::set<int> page = page_exit_codes();
    EXPECT_GE(page.size(), 20u);
    EXPECT_EQ(listed, page);
}

// One entry of a section made of .TP (and .TQ) items: its tag lines as the
// reader sees them and its text.
struct page_entry {
    std::vector<std::string> tags;
    std::string text;
};

std::vector<page_entry> section_entries(const std::string& page, const std::string& section) {
    std::vector<page_entry> entries;
    bool inside = false;
    std::vector<std::string> lines = lines_of(page);
    auto plain = [](const std::string& l) {
        return std::regex_replace(plain_roff(l), std::regex(R"(\\\(dq)"), "\"");
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind(".SH", 0) == 0) {
            inside = plain_roff(l) == section;
            continue;
        }
        if (!inside) continue;
        if ((l == ".TP" || l == ".TQ") && i + 1 < lines.size()) {
            if (l == ".TP" || entries.empty()) entries.push_back({});
            entries.back().tags.push_back(plain(lines[++i]));
        } else if (!entries.empty()) {
            entries.back().text += plain(l) + " ";
        }
    }
    return entries;
}

// The entry of DIAGNOSTICS that names the given line, or none.
const page_entry* diagnostic_for(const std::vector<page_entry>& entries, const std::string& line) {
    for (const page_entry& e : entries)
        for (const std::string& tag : e.tags)
            if (tag == line) return &e;
    return nullptr;
}

// The first-contact errors, produced by the real client: each line it
// prints is a tag of DIAGNOSTICS, whose entry names the exit status it
// ends with.
TEST(docs_pages, client_page_explains_the_first_contact_errors) {
    std::vector<page_entry> entries = section_entries(source_text("man/dorva-up.1"), "DIAGNOSTICS");
    ASSERT_GE(entries.size(), 3u);
    scoped_temp_dir tmp;
    write_file(tmp / "src/a.txt", "alpha\n");
    struct contact_case {
        std::vector<std::string> argv;
        std::string path;  // PATH for the run, "" for the test's own
        std::string line;  // as the client prints it
    };
    const contact_case cases[] = {
        // The default remote shell on a system without it.
        {{DORVA_UP_BIN, "-r", tmp / "src/", "host:" + tmp / "d/"},
         tmp / "empty",
         "unable to start the remote shell \"ssh\": No such file or directory (name another with "
         "-e COMMAND or DORVA_RSH)"},
        // A shell that runs, on a host without the receiving program.
        {{DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path=" + tmp / "no-such-dorva", "-r",
          tmp / "src/", "host:" + tmp / "d/"},
         "",
         "dorva-up: connection unexpectedly closed (0 bytes read so far)"},
    };
    for (const contact_case& c : cases) {
        run_options o;
        o.unset_env = {"DORVA_RSH"};
        if (!c.path.empty()) o.env["PATH"] = c.path;
        run_result r = run_program(c.argv, o);
        std::vector<std::string> printed = lines_of(r.err);
        EXPECT_NE(std::find(printed.begin(), printed.end(), c.line), printed.end()) << r.err;
        const page_entry* e = diagnostic_for(entries, c.line);
        ASSERT_NE(e, nullptr) << c.line << " is not explained";
        EXPECT_NE(e->text.find("Exit status " + std::to_string(r.exit_code) + "."),
                  std::string::npos)
            << c.line << ": the run ended with " << r.exit_code << "; the page says " << e->text;
    }
    // The two lines of a login without DORVA_PASSWORD, as the client's code
    // writes them.
    std::string code = source_text("src/driver/daemon_client_start.cc");
    for (const std::string line :
         {"password set to \"\" under win32", "use DORVA_PASSWORD environment variable"}) {
        EXPECT_NE(diagnostic_for(entries, line), nullptr) << line << " is not explained";
        std::string literal = std::regex_replace(line, std::regex("\""), "\\\"");
        EXPECT_NE(code.find("\"" + literal + "\\n\""), std::string::npos) << literal;
    }
}

// --- dorvad.conf(5) -------------------------------------------------------

struct config_keys {
    std::set<std::string> global;
    std::set<std::string> module;
};

// The keys that the parser compares with, per section, from its source.
config_keys keys_in_parser() {
    std::string code = source_text("src/daemon/daemon_config.cc");
    size_t global_at = code.find("bool global_key(");
    size_t module_at = code.find("bool module_key(");
    size_t end_at = code.find("bool finish_module(");
    EXPECT_NE(global_at, std::string::npos);
    EXPECT_NE(module_at, std::string::npos);
    EXPECT_NE(end_at, std::string::npos);
    auto keys_between = [&](size_t from, size_t to) {
        std::set<std::string> keys;
        if (from == std::string::npos || to == std::string::npos || to < from) return keys;
        std::string body = code.substr(from, to - from);
        std::smatch m;
        for (; std::regex_search(body, m, std::regex(R"re(key == "([^"]+)")re")); body = m.suffix())
            keys.insert(m[1]);
        return keys;
    };
    return {keys_between(global_at, module_at), keys_between(module_at, end_at)};
}

// What the daemon says about a configuration holding "key = 1" in its
// global part, or in a module, when it starts over standard input.
std::string daemon_verdict(const std::string& key, bool in_module) {
    scoped_temp_dir tmp;
    std::string text = in_module ? "[m]\npath = /\n" + key + " = 1\n" : key + " = 1\n";
    write_file(tmp / "dorvad.conf", text);
    run_options o;
    o.cwd = tmp.path();  // a "log file" key opens a file named 1 here
    o.timeout_seconds = 20;
    run_result r =
        run_program({DORVA_BIN, "--config", tmp / "dorvad.conf", "--server", "--daemon", "."}, o);
    EXPECT_FALSE(r.timed_out) << key;
    return r.err;
}

std::string unknown_key_text(const std::string& key, bool in_module) {
    return std::string(in_module ? "unknown module key" : "unknown global key") + " \"" + key +
           "\"";
}

TEST(docs_pages, conf_page_documents_exactly_the_keys_the_daemon_accepts) {
    config_keys parser = keys_in_parser();
    ASSERT_FALSE(parser.global.empty());
    ASSERT_FALSE(parser.module.empty());

    // The daemon itself confirms each key, and refuses one it does not know.
    for (const std::string& key : parser.global)
        EXPECT_EQ(daemon_verdict(key, false).find(unknown_key_text(key, false)), std::string::npos)
            << key;
    for (const std::string& key : parser.module)
        EXPECT_EQ(daemon_verdict(key, true).find(unknown_key_text(key, true)), std::string::npos)
            << key;
    for (bool in_module : {false, true})
        EXPECT_NE(daemon_verdict("no such key", in_module)
                      .find(unknown_key_text("no such key", in_module)),
                  std::string::npos);

    std::string page = source_text("man/dorvad.conf.5");
    auto documented = [&](const std::string& section) {
        std::set<std::string> keys;
        for (const std::string& tag : section_tags(page, section))
            keys.insert(tag.substr(0, tag.find(" =")));
        return keys;
    };
    EXPECT_EQ(documented("GLOBAL KEYS"), parser.global);
    EXPECT_EQ(documented("MODULE KEYS"), parser.module);
}

// The daemon guide names every key the daemon accepts, written as code
// (`max push size`), so that a reader finds each one there before looking
// it up in dorvad.conf(5).
TEST(docs_pages, daemon_guide_names_every_key) {
    config_keys parser = keys_in_parser();
    ASSERT_FALSE(parser.module.empty());
    std::string guide = source_text("docs/daemon.md");
    ASSERT_FALSE(guide.empty());
    for (const std::set<std::string>* keys : {&parser.global, &parser.module})
        for (const std::string& key : *keys)
            EXPECT_NE(guide.find("`" + key + "`"), std::string::npos) << key;
}

// The example of the page is a configuration the daemon accepts.
TEST(docs_pages, conf_page_example_is_accepted) {
    std::string page = source_text("man/dorvad.conf.5");
    size_t at = page.find(".SH EXAMPLE\n.nf\n");
    ASSERT_NE(at, std::string::npos);
    at += strlen(".SH EXAMPLE\n.nf\n");
    std::string example = page.substr(at, page.find("\n.fi\n", at) - at);
    example = std::regex_replace(example, std::regex(R"(\\-)"), "-");
    scoped_temp_dir tmp;
    // The example's files live under the scratch directory.
    example = std::regex_replace(example, std::regex("= /"), "= " + tmp.path() + "/");
    std::filesystem::create_directories(tmp / "var/log");
    write_file(tmp / "dorvad.conf", example);
    run_options o;
    o.timeout_seconds = 20;
    run_result r =
        run_program({DORVA_BIN, "--config", tmp / "dorvad.conf", "--server", "--daemon", "."}, o);
    // Accepted: the daemon goes on to greet the client (who then stays silent).
    EXPECT_EQ(r.out.rfind("@DORVAD: ", 0), 0u) << r.out << r.err;
    EXPECT_EQ(r.err.find("dorvad.conf:"), std::string::npos) << r.err;
}

// The example configuration that the dorva package ships is accepted.
TEST(docs_pages, example_configuration_is_accepted) {
    std::string example = source_text("examples/dorvad.conf");
    ASSERT_FALSE(example.empty());
    scoped_temp_dir tmp;
    example = std::regex_replace(example, std::regex("= /"), "= " + tmp.path() + "/");
    std::filesystem::create_directories(tmp / "var/log");
    write_file(tmp / "dorvad.conf", example);
    run_options o;
    o.timeout_seconds = 20;
    run_result r =
        run_program({DORVA_BIN, "--config", tmp / "dorvad.conf", "--server", "--daemon", "."}, o);
    EXPECT_EQ(r.out.rfind("@DORVAD: ", 0), 0u) << r.out << r.err;
    EXPECT_EQ(r.err.find("dorvad.conf:"), std::string::npos) << r.err;
}

// --- dorva(1) -------------------------------------------------------------

// A word of the client's argument list that the server takes, as it is
// written on a command line, and the name the page knows it by.
struct server_word {
    std::vector<std::string> words;
    std::string name;
};

// Every word the server takes, from the option table that its parser reads:
// option letters, the letter with a number glued on, plain flags, numbers
// given with "=" and options followed by a value.
std::vector<server_word> server_words_in_table() {
    std::vector<server_word> words;
    for (const option_row& r : option_table()) {
        const std::string letter = std::string("-") + r.short_name;
        const std::string name = r.long_name ? std::string("--") + r.long_name : "";
        const std::string number = std::to_string(std::max(r.peer_min, 1));
        switch (r.form) {
            case peer_form::none:
                break;
            case peer_form::letter:
                words.push_back({{letter}, letter});
                break;
            case peer_form::letter_number:
                words.push_back({{letter + number}, letter});
                break;
            case peer_form::word:
                words.push_back({{name}, name});
                break;
            case peer_form::number_word:
                words.push_back({{name + "=" + number}, name});
                break;
            case peer_form::value_words:
                words.push_back({{name, "x"}, name});
                break;
        }
    }
    return words;
}

TEST(docs_pages, peer_page_documents_its_options_and_every_server_word) {
    std::string page = plain_page("man/dorva.1");

    // The options of the program's own usage text.
    run_result usage = run_program({DORVA_BIN});
    EXPECT_EQ(usage.exit_code, 1);
    std::smatch m;
    int options = 0;
    for (std::string rest = usage.err; std::regex_search(rest, m, std::regex("--[a-z][a-z-]*"));
         rest = m.suffix(), ++options)
        EXPECT_TRUE(mentions(page, m[0])) << m[0] << " of the usage text";
    EXPECT_GE(options, 8);

    // The words of the server, each confirmed by the server itself: it takes
    // the word and only then fails on the missing client.
    std::vector<server_word> words = server_words_in_table();
    EXPECT_GE(words.size(), 40u);
    auto refusal = [](const std::vector<std::string>& word) {
        std::vector<std::string> argv = {DORVA_BIN, "--server"};
        argv.insert(argv.end(), word.begin(), word.end());
        scoped_temp_dir tmp;
        argv.push_back(".");
        argv.push_back(tmp / "dest");
        run_options o;
        o.timeout_seconds = 20;
        run_result r = run_program(argv, o);
        return r.err.find("dorva: unknown option") != std::string::npos;
    };
    for (const server_word& w : words) {
        EXPECT_FALSE(refusal(w.words)) << w.words[0] << " is refused by the server";
        EXPECT_TRUE(mentions(page, w.name)) << w.name << " is not described";
    }
    EXPECT_TRUE(refusal({"--no-such-word"}));
    EXPECT_TRUE(refusal({"-q"}));
    // The client's options that do not travel are no words of the server.
    for (const option_row& r : option_table()) {
        if (r.form != peer_form::none) continue;
        if (r.long_name) {
            EXPECT_TRUE(refusal({std::string("--") + r.long_name})) << r.long_name;
        }
        if (r.short_name) {
            EXPECT_TRUE(refusal({std::string("-") + r.short_name})) << r.short_name;
        }
    }
}

// --- Rendering ------------------------------------------------------------

struct rendered_page {
    const char* file;
    const char* title;  // the header line's first word
};

TEST(docs_pages, every_page_renders_without_warnings) {
    const rendered_page pages[] = {
        {"man/dorva-up.1", "DORVA-UP(1)"},
        {"man/dorva.1", "DORVA(1)"},
        {"man/dorvad.conf.5", "DORVAD.CONF(5)"},
    };
    for (const rendered_page& p : pages) {
        for (const char* width : {"80", "60"}) {
            run_options o;
            o.env = {{"MANWIDTH", width}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
            run_result r = run_program({"man", "--warnings=w", "-l", SOURCE_DIR + "/" + p.file}, o);
            EXPECT_EQ(r.exit_code, 0) << p.file;
            EXPECT_EQ(r.err, "") << p.file << " at width " << width;
            EXPECT_EQ(r.out.rfind(p.title, 0), 0u) << p.file;
            EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos) << p.file;
        }
    }
}

// --- README and docs/ -----------------------------------------------------

// The README stays a first page: what the programs are, installing, a
// first push and a first daemon, and links to the rest.
TEST(docs_readme, stays_within_260_lines) {
    std::string readme = source_text("README.md");
    ASSERT_FALSE(readme.empty());
    EXPECT_LE(lines_of(readme).size(), 260u);
}

// The Quick start keeps its two commands, alone in their block.
TEST(docs_readme, quick_start_runs_demo_then_test) {
    std::string readme = source_text("README.md");
    size_t at = readme.find("\n## Quick start\n");
    ASSERT_NE(at, std::string::npos);
    size_t open = readme.find("```\n", at);
    ASSERT_NE(open, std::string::npos);
    size_t close = readme.find("```", open + 4);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(readme.substr(open + 4, close - open - 4), "scripts/demo\nscripts/test\n");
}

// The relative links ([text](target)) of a Markdown file, without their
// "#anchor"; links with a scheme and bare anchors are left out.
std::vector<std::string> relative_links(const std::string& text) {
    std::vector<std::string> links;
    std::regex link(R"(\]\(([^)\s]+)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
        std::string target = (*it)[1];
        if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
        target = target.substr(0, target.find('#'));
        if (!target.empty()) links.push_back(target);
    }
    return links;
}

// The READMEs of the test folders (tests/support, each folder of tests/e2e
// and tests/golden), relative to the source tree, in order.
std::vector<std::string> test_readmes() {
    std::vector<std::string> readmes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SOURCE_DIR + "/tests"))
        if (entry.path().filename() == "README.md")
            readmes.push_back(std::filesystem::relative(entry.path(), SOURCE_DIR).string());
    std::sort(readmes.begin(), readmes.end());
    // tests/support, tests/e2e and its nine folders, tests/golden and its four.
    EXPECT_GE(readmes.size(), 16u);
    return readmes;
}

TEST(docs_readme, relative_links_find_their_files) {
    EXPECT_EQ(relative_links("[a](x.md) [b](https://e.org/y) [c](#z) [d](../w.md#v)"),
              (std::vector<std::string>{"x.md", "../w.md"}));
    std::vector<std::string> documents = {"README.md", "CONTRIBUTING.md"};
    for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR + "/docs"))
        if (entry.path().extension() == ".md")
            documents.push_back("docs/" + entry.path().filename().string());
    // The README and the six guides at least, so that a moved docs/ fails.
    EXPECT_GE(documents.size(), 8u);
    for (const std::string& readme : test_readmes()) documents.push_back(readme);
    size_t checked = 0;
    for (const std::string& document : documents) {
        std::filesystem::path dir =
            std::filesystem::path(SOURCE_DIR + "/" + document).parent_path();
        for (const std::string& target : relative_links(source_text(document))) {
            ++checked;
            EXPECT_TRUE(std::filesystem::exists(dir / target)) << document << ": " << target;
        }
    }
    EXPECT_GE(checked, 10u);
}

// The documents are plain text: no escape or other control byte (an ESC
// pasted from a terminal, say) hides in them; tabs and line feeds only.
TEST(docs_readme, documents_hold_no_control_characters) {
    std::vector<std::string> documents = {"README.md",   "CONTRIBUTING.md",   "man/dorva-up.1",
                                          "man/dorva.1", "man/dorvad.conf.5", "man/dorva.conf.5"};
    for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR + "/docs"))
        documents.push_back("docs/" + entry.path().filename().string());
    for (const std::string& readme : test_readmes()) documents.push_back(readme);
    for (const std::string& document : documents) {
        std::string text = source_text(document);
        EXPECT_FALSE(text.empty()) << document;
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
                ADD_FAILURE() << document << ": byte " << int(c) << " at offset " << i;
                break;
            }
        }
    }
}

// --- Bash completion ------------------------------------------------------

// The replies of the completion function for the words of a command line,
// the last one being completed, run by bash in dir.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& dir,
                                  const std::string& path = "/usr/bin:/bin") {
    std::string script =
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));"
        " _dorva_up 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"bash",
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     script,
                                     "bash",
                                     SOURCE_DIR + "/completion/dorva-up.bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    run_options o;
    o.cwd = dir;
    o.env = {{"PATH", path}};
    run_result r = run_program(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> replies;
    for (const std::string& l : lines_of(r.out))
        if (!l.empty()) replies.push_back(l);
    std::sort(replies.begin(), replies.end());
    return replies;
}

TEST(docs_completion, offers_exactly_the_options_of_help) {
    std::set<std::string> expected;
    for (const option_names& o : help_options()) {
        if (!o.short_name.empty()) expected.insert(o.short_name);
        if (!o.long_name.empty()) expected.insert(o.long_name);
    }
    ASSERT_GE(expected.size(), 70u);
    scoped_temp_dir tmp;
    std::set<std::string> offered;
    for (std::string w : complete({"dorva-up", "-"}, tmp.path())) {
        if (!w.empty() && w.back() == '=') w.pop_back();
        offered.insert(w);
    }
    EXPECT_EQ(offered, expected);
}

TEST(docs_completion, completes_values_by_their_kind) {
    scoped_temp_dir tmp;
    write_file(tmp / "patterns.txt", "*.o\n");
    write_file(tmp / "tmpfile", "");
    std::filesystem::create_directories(tmp / "tmpdir");
    write_file(tmp / "bin/dorva-test-shell", "#!/bin/sh\n");
    chmod((tmp / "bin/dorva-test-shell").c_str(), 0755);
    const std::string path = tmp / "bin" + ":/usr/bin:/bin";

    struct completion_case {
        std::vector<std::string> words;
        std::vector<std::string> replies;  // sorted
    };
    const completion_case cases[] = {
        {{"dorva-up", "--del"}, {"--delete", "--delete-after", "--delete-excluded"}},
        {{"dorva-up", "--exclude-from=pat"}, {"--exclude-from=patterns.txt"}},
        // bash hands over "--option", "=" and the value as words of their own.
        {{"dorva-up", "--include-from", "=", "pat"}, {"patterns.txt"}},
        {{"dorva-up", "--exclude-from", "pat"}, {"patterns.txt"}},
        {{"dorva-up", "--temp-dir", "tmp"}, {"tmpdir"}},
        {{"dorva-up", "-T", "tmp"}, {"tmpdir"}},
        {{"dorva-up", "--compare-dest=tmp"}, {"--compare-dest=tmpdir"}},
        {{"dorva-up", "-e", "dorva-test-sh"}, {"dorva-test-shell"}},
        {{"dorva-up", "--rsh", "=", "dorva-test-sh"}, {"dorva-test-shell"}},
        {{"dorva-up", "--block-size", "tmp"}, {}},
        {{"dorva-up", "--exclude", "tmp"}, {}},
        {{"dorva-up", "-av", "tmp"}, {"tmpdir", "tmpfile"}},
    };
    for (const completion_case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        EXPECT_EQ(complete(c.words, tmp.path(), path), c.replies) << line;
    }
}

// The completions are installed under the commands' names, where
// bash-completion looks for them on demand.
TEST(docs_completion, registers_for_the_command) {
    struct registration {
        const char* file;
        const char* command;
        const char* line;
    };
    const registration cases[] = {
        {"completion/dorva-up.bash", "dorva-up", "complete -F _dorva_up dorva-up\n"},
        {"completion/dorva.bash", "dorva", "complete -F _dorva dorva\n"},
    };
    for (const registration& c : cases) {
        run_result r = run_program({"bash", "--norc", "--noprofile", "-c",
                                    std::string("source \"$1\" && complete -p ") + c.command,
                                    "bash", SOURCE_DIR + "/" + c.file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
    }
}

// The replies of dorva's completion for the words of a command line.
std::vector<std::string> complete_peer(const std::vector<std::string>& words,
                                       const std::string& dir) {
    std::string script =
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));"
        " _dorva 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"bash",
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     script,
                                     "bash",
                                     SOURCE_DIR + "/completion/dorva.bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    run_options o;
    o.cwd = dir;
    run_result r = run_program(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> replies;
    for (const std::string& l : lines_of(r.out))
        if (!l.empty()) replies.push_back(l);
    std::sort(replies.begin(), replies.end());
    return replies;
}

// dorva's completion offers exactly the options of its usage text and
// --version, and completes --config with files, the destination with
// directories.
TEST(docs_completion, peer_offers_the_options_of_its_usage) {
    run_result usage = run_program({DORVA_BIN});
    std::set<std::string> expected = {"--version"};
    std::smatch m;
    for (std::string rest = usage.err; std::regex_search(rest, m, std::regex("--[a-z][a-z-]*"));
         rest = m.suffix())
        expected.insert(m[0]);
    ASSERT_GE(expected.size(), 8u);
    run_result version = run_program({DORVA_BIN, "--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;

    scoped_temp_dir tmp;
    std::set<std::string> offered;
    for (std::string w : complete_peer({"dorva", "--"}, tmp.path())) {
        if (!w.empty() && w.back() == '=') w.pop_back();
        offered.insert(w);
    }
    EXPECT_EQ(offered, expected);

    write_file(tmp / "daemon.conf", "port = 873\n");
    std::filesystem::create_directories(tmp / "dest");
    EXPECT_EQ(complete_peer({"dorva", "--config", "dae"}, tmp.path()),
              std::vector<std::string>{"daemon.conf"});
    EXPECT_EQ(complete_peer({"dorva", "--port", "de"}, tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(complete_peer({"dorva", "--server", ".", "d"}, tmp.path()),
              std::vector<std::string>{"dest"});
}

}  // namespace
