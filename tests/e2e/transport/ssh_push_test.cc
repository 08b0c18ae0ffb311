// The client over a real OpenSSH server on loopback, started by the test
// with throwaway keys: plain pushes to HOST:PATH, and HOST::MODULE, where
// the shell starts our daemon's line protocol on standard streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::running_sshd;

class ssh_push_test : public testing::Test {
  protected:
    void SetUp() override {
        sshd = std::make_unique<running_sshd>(dir);
        if (!sshd->skip_reason().empty()) GTEST_SKIP() << sshd->skip_reason();
        ASSERT_TRUE(sshd->ready());
        test_util::write_file(dir / "src/a.txt", "hello\n");
        test_util::write_file(dir / "src/sub/b.bin", test_util::random_bytes(70000, 3));
        test_util::write_file(dir / "secrets", "alice:wonderland\n");
        chmod((dir / "secrets").c_str(), 0600);
        test_util::write_file(
            dir / "dorvad.conf",
            daemon_fixtures::own_identity_keys() + "[files]\npath = " + (dir / "module") +
                "\ncomment = test files\nread only = no\n"
                "[sec]\npath = " +
                (dir / "module") +
                "\nread only = no\nauth users = alice\nsecrets file = " + (dir / "secrets") + "\n");
        mkdir((dir / "module").c_str(), 0755);
        // The remote program with its configuration, as an installation
        // would have it at its default place.
        test_util::write_file(dir / "dorva-daemon", "#!/bin/sh\nexec " + std::string(DORVA_BIN) +
                                                        " --config " + (dir / "dorvad.conf") +
                                                        " \"$@\"\n");
        chmod((dir / "dorva-daemon").c_str(), 0755);
        // A shell that notes its words before running ssh.
        test_util::write_file(
            dir / "ssh-recorder",
            "#!/bin/sh\necho \"$@\" >> " + (dir / "ssh-words") + "\nexec \"$0.real\" \"$@\"\n");
        chmod((dir / "ssh-recorder").c_str(), 0755);
    }
    test_util::run_result push(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", sshd->shell_command()};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options opts;
        opts.env = env;
        opts.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
        opts.timeout_seconds = 60;
        return test_util::run_program(argv, opts);
    }
    test_util::scoped_temp_dir dir;
    std::unique_ptr<running_sshd> sshd;
};

TEST_F(ssh_push_test, daemon_over_ssh_lists_and_refuses) {
    std::string wrapper = dir / "dorva-daemon";
    struct {
        const char* dest;
        int code;
        std::string out;
        std::string err_start;
    } cases[] = {
        {"127.0.0.1::", 0, "files          \ttest files\nsec            \t\n", ""},
        {"127.0.0.1::nope/x", 5, "", "@ERROR: Unknown module 'nope'\n"},
        {"127.0.0.1::/x", 5, "", "ERROR: The remote path must start with a module name\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        test_util::run_result r = push({"--dorva-path", wrapper, dir / "src/", c.dest});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.code) << r.err << sshd->log();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    }
}

TEST_F(ssh_push_test, wrong_password_over_ssh) {
    // The shell logs in as itself (-l root); alice is the daemon's user only.
    test_util::run_result r = push({"-e", sshd->shell_command() + " -l root", "--dorva-path",
                                    dir / "dorva-daemon", dir / "src/", "alice@127.0.0.1::sec/x"},
                                   {{"DORVA_PASSWORD", "not the one"}});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_EQ(r.err.substr(0, 34), "@ERROR: auth failed on module sec\n");
    EXPECT_EQ(r.err.find("not the one"), std::string::npos);
    EXPECT_EQ(r.out.find("not the one"), std::string::npos);
}

TEST_F(ssh_push_test, plain_push_over_ssh) {
    std::string dest = dir / "plain";
    test_util::run_result r =
        push({"-a", "--dorva-path", DORVA_BIN, dir / "src/", "127.0.0.1:" + dest + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err << sshd->log();
    EXPECT_EQ(test_util::read_file(dest + "/a.txt"), "hello\n");
    EXPECT_EQ(test_util::read_file(dest + "/sub/b.bin"), test_util::random_bytes(70000, 3));
}

TEST_F(ssh_push_test, module_push_over_ssh_with_password) {
    std::string recorder_real = dir / "ssh-recorder.real";
    ASSERT_EQ(symlink(daemon_fixtures::find_program({"ssh"}).c_str(), recorder_real.c_str()), 0);
    // The shell logs in as itself (-l root); alice is the daemon's user only.
    std::string shell = sshd->shell_command() + " -l root";
    shell.replace(0, shell.find(' '), dir / "ssh-recorder");
    std::vector<std::string> argv = {DORVA_UP_BIN,   "-a",
                                     "-e",           shell,
                                     "--dorva-path", dir / "dorva-daemon",
                                     dir / "src/",   "alice@127.0.0.1::sec/deep/er"};
    test_util::run_options opts;
    opts.env = {{"DORVA_PASSWORD", "wonderland"}};
    opts.unset_env = {"DORVA_PROXY", "DORVA_RSH"};
    opts.timeout_seconds = 60;
    test_util::run_result r = test_util::run_program(argv, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err << sshd->log();
    EXPECT_EQ(test_util::read_file(dir / "module/deep/er/a.txt"), "hello\n");
    EXPECT_EQ(test_util::read_file(dir / "module/deep/er/sub/b.bin"),
              test_util::random_bytes(70000, 3));
    // The shell got the daemon words and no password.
    std::string words = test_util::read_file(dir / "ssh-words").value_or("");
    EXPECT_NE(words.find("127.0.0.1 " + (dir / "dorva-daemon") + " --server --daemon ."),
              std::string::npos)
        << words;
    EXPECT_EQ(words.find("wonderland"), std::string::npos);
}

// The first push of the README and of dorva-up(1), run word for word with
// the default remote shell: only the user and the host are the reader's
// own. The "ssh" found in PATH is the real one with this server's port and
// keys; the server starts each session in a home directory of the test's
// and finds dorva in PATH, as an installed host would.
TEST(ssh_examples, first_pushes_of_the_documents_run_as_written) {
    test_util::scoped_temp_dir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "bin");
    running_sshd sshd(dir, "ForceCommand PATH=" + (dir / "bin") + ":$PATH; cd " + (dir / "home") +
                               " && eval \"$SSH_ORIGINAL_COMMAND\"\n");
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    ASSERT_TRUE(sshd.ready());
    ASSERT_EQ(symlink(DORVA_BIN, (dir / "bin/dorva").c_str()), 0);
    test_util::write_file(dir / "bin/ssh", "#!/bin/sh\nexec " + sshd.shell_command() + " \"$@\"\n");
    ASSERT_EQ(chmod((dir / "bin/ssh").c_str(), 0755), 0);
    test_util::write_file(dir / "src/a.txt", "hello\n");

    struct {
        const char* document;
        std::string example;  // as the reader sees it
        const char* pushed;   // where a.txt lands, below the home directory
    } cases[] = {
        {"README.md", "dorva-up -alv src/ user@host:backup/", "backup/a.txt"},
        {"man/dorva-up.1", "dorva-up -alv --delete src/ alice@host:backup/src/",
         "backup/src/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.example);
        std::string text =
            test_util::read_file(std::string(DORVA_SOURCE_DIR) + "/" + c.document).value_or("");
        text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
        ASSERT_NE(text.find(c.example), std::string::npos) << "not in " << c.document;
        std::vector<std::string> argv;
        std::istringstream words(c.example);
        for (std::string w; words >> w;) argv.push_back(w);
        argv[0] = DORVA_UP_BIN;
        // The reader's own user and host; sshd logs in as root.
        std::string& dest = argv.back();
        dest = "root@127.0.0.1" + dest.substr(dest.find(':'));
        test_util::run_options o;
        o.cwd = dir.path();
        o.env["PATH"] = (dir / "bin") + ":" + getenv("PATH");
        o.unset_env = {"DORVA_RSH", "DORVA_PROXY"};
        test_util::run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log();
        EXPECT_EQ(test_util::read_file(dir / ("home/" + std::string(c.pushed))), "hello\n");
    }
}

// Every dorva-up command line the documents give, found in their text and
// run word for word against peers the test starts: the private sshd for
// HOST:PATH (the "ssh" found in PATH is the real one with this server's
// port and keys; sessions start in a home directory of the test's and find
// a dorva in PATH that reads the test's configuration for --daemon), a TCP
// daemon for HOST::MODULE and dorva:// (on port 873, the default of a
// destination without a port, of a loopback address of the test's own), and
// -e ssh HOST::MODULE through the sshd. Only the user, the host, the port,
// the paths and a password left to the reader are replaced.

// A command line of the documents: optional VAR=VALUE words, then dorva-up.
struct doc_example {
    std::string document;
    std::string line;
};

std::string man_text(std::string line) {
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\\(aq)"), "'");
    return line;
}

std::vector<doc_example> find_examples() {
    const std::regex command(
        R"(^((?:[A-Z_]+=\S+ )*dorva-up(?:\.exe)? (?!\S*:(?:\s|$))(?:[^\s:(]|$).*?)\s*$)");
    std::vector<std::string> markdown = {"README.md"},
                             pages = {"man/dorva-up.1", "man/dorva.1", "man/dorvad.conf.5"};
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(DORVA_SOURCE_DIR) + "/docs"))
        if (e.path().extension() == ".md")
            markdown.push_back("docs/" + e.path().filename().string());
    std::sort(markdown.begin() + 1, markdown.end());
    std::vector<doc_example> found;
    auto take = [&](const std::string& doc, const std::string& text) {
        std::smatch m;
        if (std::regex_match(text, m, command) && text.find('[') == std::string::npos)
            found.push_back({doc, m[1]});
    };
    for (const std::string& doc : markdown) {
        std::string text =
            test_util::read_file(std::string(DORVA_SOURCE_DIR) + "/" + doc).value_or("");
        // Code spans may run over a line break: fold the paragraph's lines.
        bool fenced = false;
        std::istringstream lines(text);
        std::string folded;
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("```", 0) == 0) {
                fenced = !fenced;
                continue;
            }
            if (fenced) {
                take(doc, l);
                continue;
            }
            folded += " " + l;
        }
        folded = std::regex_replace(folded, std::regex(R"(\s+)"), " ");
        const std::regex span("`([^`]*)`");
        for (std::sregex_iterator i(folded.begin(), folded.end(), span), e; i != e; ++i)
            take(doc, (*i)[1]);
    }
    for (const std::string& doc : pages) {
        std::istringstream lines(
            test_util::read_file(std::string(DORVA_SOURCE_DIR) + "/" + doc).value_or(""));
        bool nofill = false;
        for (std::string l; std::getline(lines, l);) {
            if (l == ".nf") nofill = true;
            if (l == ".fi") nofill = false;
            std::smatch m;
            if (nofill)
                take(doc, man_text(l));
            else if (std::regex_match(l, m, std::regex(R"re(^\.BR? "?([^"]*)"?.*$)re")))
                take(doc, man_text(m[1]));
        }
    }
    return found;
}

// The examples that cannot run here, with the reason (none today: each one
// above runs; a Windows line, dorva-up.exe or a C:\ path, would go here).
const std::map<std::string, std::string> NOT_RUNNABLE = {};

// How many examples the documents hold: a parse that finds fewer fails.
constexpr size_t EXAMPLES_IN_DOCUMENTS = 30;

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(ssh_examples, every_example_of_the_documents_runs_as_written) {
    std::vector<doc_example> examples = find_examples();
    std::string listed;
    for (const doc_example& ex : examples) listed += ex.document + ": " + ex.line + "\n";
    ASSERT_EQ(examples.size(), EXAMPLES_IN_DOCUMENTS) << "examples found in the documents:\n"
                                                      << listed;

    for (const auto& [line, reason] : NOT_RUNNABLE)
        EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                                [&](const doc_example& ex) { return ex.line == line; }))
            << "listed as not runnable (" << reason << ") but in no document: " << line;

    test_util::scoped_temp_dir dir;
    for (const char* d : {"home", "bin", "mod/backup", "mod/module", "mod/MODULE", "abs"})
        std::filesystem::create_directories(dir / d);
    test_util::write_file(dir / "secrets", "alice:wonderland\nroot:wonderland\n");
    ASSERT_EQ(chmod((dir / "secrets").c_str(), 0600), 0);
    std::string modules;
    for (const char* m : {"backup", "module", "MODULE"})
        modules +=
            std::string("[") + m + "]\npath = " + (dir / ("mod/" + std::string(m))) +
            "\nread only = no\nauth users = alice root\nsecrets file = " + (dir / "secrets") + "\n";
    // The daemon over TCP, on the default port of a loopback address of its own.
    std::string address = "127.0." + std::to_string(1 + getpid() % 250) + "." +
                          std::to_string(2 + time(nullptr) % 250);
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(873);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool free = bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int why = errno;
    close(probe);
    if (!free)
        GTEST_SKIP() << "port 873 of " << address << " is not ours to take: " << strerror(why);
    daemon_fixtures::running_daemon daemon(dir, modules, {"--port", "873"}, true, address);
    ASSERT_EQ(daemon.port(), 873) << daemon.log();
    // What ssh sessions run as dorva: the real one, which for --daemon reads
    // the test's configuration instead of /etc/dorvad.conf.
    test_util::write_file(dir / "bin/dorva", "#!/bin/sh\ncase \" $* \" in *\" --daemon \"*) exec " +
                                                 std::string(DORVA_BIN) + " --config " +
                                                 daemon.config_path() + " \"$@\";; esac\nexec " +
                                                 DORVA_BIN + " \"$@\"\n");
    ASSERT_EQ(chmod((dir / "bin/dorva").c_str(), 0755), 0);
    running_sshd sshd(dir, "ForceCommand PATH=" + (dir / "bin") + ":$PATH; cd " + (dir / "home") +
                               " && eval \"$SSH_ORIGINAL_COMMAND\"\n");
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    ASSERT_TRUE(sshd.ready());
    test_util::write_file(dir / "bin/ssh", "#!/bin/sh\nexec " + sshd.shell_command() + " \"$@\"\n");
    ASSERT_EQ(chmod((dir / "bin/ssh").c_str(), 0755), 0);
    daemon_fixtures::running_tinyproxy proxy(dir, {873});
    test_util::write_file(dir / "src/a.txt", "hello\n");
    test_util::write_file(dir / "src/a/file", "a file\n");

    for (const doc_example& ex : examples) {
        SCOPED_TRACE(ex.document + ": " + ex.line);
        auto skip = NOT_RUNNABLE.find(ex.line);
        if (skip != NOT_RUNNABLE.end()) continue;
        if (ex.line.find("DORVA_PROXY=") != std::string::npos && !proxy.ready()) {
            std::cout << "not run here (" << proxy.skip_reason() << "): " << ex.line << "\n";
            continue;
        }
        // Each example starts with empty destinations.
        for (const char* d : {"home", "mod/backup", "mod/module", "mod/MODULE", "abs"}) {
            std::filesystem::remove_all(dir / d);
            std::filesystem::create_directories(dir / d);
        }
        std::vector<std::string> argv = words_of(ex.line);
        test_util::run_options o;
        o.cwd = dir.path();
        o.env["PATH"] = (dir / "bin") + ":" + getenv("PATH");
        // The reader's own user, and the password of the modules' logins
        // where the example leaves it to the reader.
        o.env["USER"] = "root";
        o.env["DORVA_PASSWORD"] = "wonderland";
        o.unset_env = {"DORVA_RSH", "DORVA_PROXY"};
        o.timeout_seconds = 60;
        while (argv.front().find('=') != std::string::npos) {
            std::string name = argv.front().substr(0, argv.front().find('='));
            std::string value = argv.front().substr(name.size() + 1);
            if (name == "DORVA_PASSWORD" && value == "...") value = "wonderland";
            if (name == "DORVA_PROXY") {
                ASSERT_TRUE(proxy.ready()) << proxy.skip_reason();
                value = "127.0.0.1:" + std::to_string(proxy.port());
            }
            o.env[name] = value;
            argv.erase(argv.begin());
        }
        argv[0] = DORVA_UP_BIN;
        bool over_ssh = false;
        std::string source, landed;  // the source argument; where it lands
        for (size_t i = 1; i < argv.size(); ++i) {
            std::string& w = argv[i];
            if (w == "-e" && i + 1 < argv.size()) {
                if (argv[i + 1] == "tests/tools/local-shell") argv[i + 1] = LOCAL_SHELL;
                over_ssh = argv[i + 1] == "ssh";
                ++i;
                continue;
            }
            if (w[0] == '-') continue;
            if (i + 1 < argv.size()) {
                // A source: the documents' own paths are the test's src/.
                if (w == "/usr/share/doc/dorva/") w = "src/";
                if (w == "SRC") w = "src/a.txt";
                source = w;
                continue;
            }
            // The destination.
            std::smatch m;
            const std::string dest = w;
            if (std::regex_match(
                    dest, m,
                    std::regex(R"(dorva://(?:([^@/]+)@)?[^/:]+(?::\d+)?/([^/]+)(/.*)?)"))) {
                std::string user = m[1], module = m[2], path = m[3];
                w = "dorva://" + user + (user.empty() ? "" : "@") + address + ":873/" + module +
                    path;
                landed = (dir / ("mod/" + module)) + path;
            } else if (std::regex_match(dest, m,
                                        std::regex(R"((?:([^@]+)@)?[^:@]+::([^/]*)(/.*)?)"))) {
                std::string user = m[1], module = m[2], path = m[3];
                if (user == "USER" || over_ssh) user = "root";
                w = (user.empty() ? "" : user + "@") + (over_ssh ? "127.0.0.1" : address) +
                    "::" + module + path;
                landed = module.empty() ? "" : (dir / ("mod/" + module)) + path;
            } else if (std::regex_match(w, m, std::regex(R"((?:[^@]+@)?[^:@]+:(.*))"))) {
                std::string path = m[1];
                landed = path[0] == '/' ? (dir / "abs") + path : (dir / "home") + "/" + path;
                w = "root@127.0.0.1:" + (path[0] == '/' ? (dir / "abs") + path : path);
            }
        }
        test_util::run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err << sshd.log() << daemon.log();
        if (o.env.count("DORVA_PROXY")) {
            EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
        }
        if (source.empty()) {
            EXPECT_FALSE(r.out.empty());  // --help and --version
        } else if (landed.empty()) {
            EXPECT_NE(r.out.find("backup"), std::string::npos) << r.out;  // the module list
        } else if (source == "src/a.txt" && !std::filesystem::is_directory(landed)) {
            EXPECT_EQ(test_util::read_file(landed), "hello\n") << landed;
        } else if (source == "src/a.txt") {
            EXPECT_EQ(test_util::read_file(landed + "/a.txt"), "hello\n") << landed;
        } else if (source.back() == '/') {
            EXPECT_EQ(test_util::read_file(landed + "/a.txt"), "hello\n") << landed;
        } else {
            EXPECT_EQ(test_util::read_file(landed + "/" + source), "a file\n") << landed;
        }
    }
}

}  // namespace

#endif  // DORVA_BIN
