// The login process and its privileged side (see daemon_login.h).
#include "daemon/daemon_login.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/unique_fd.h"
#include "daemon/daemon_auth.h"
#include "daemon/daemon_privilege.h"
#include "daemon/login_messages.h"
#include "daemon/session_seal.h"
#include "protocol/compat.h"
#include "transport/platform.h"

namespace {

// A login user given as a number: digits only, below 2^32 - 1.
bool parse_id_number(const std::string& text, uid_t* out) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (v >= 0xffffffffULL) return false;
    *out = static_cast<uid_t>(v);
    return true;
}

// Gives up everything the login process does not need. As id (root
// daemons): an empty root directory that has no name any more, no
// capability in any set, the user and group of id and no other groups.
// Always: no-new-privileges, and death with the connection process.
bool seal_login_process(const login_identity* id, pid_t parent, std::string* why) {
    auto fail = [&](const char* what) {
        *why = std::string(what) + ": " + strerror(errno);
        return false;
    };
    if (id) {
        char dir[] = "/tmp/dorva-login.XXXXXX";
        if (!mkdtemp(dir)) return fail("cannot make an empty directory");
        const bool entered = chdir(dir) == 0;
        const int saved = errno;
        if (rmdir(dir) != 0 || !entered) {
            errno = entered ? errno : saved;
            return fail("cannot enter the empty directory");
        }
        if (chroot(".") != 0 || chdir("/") != 0) return fail("cannot change root");
        for (int cap = 0; cap < 64; ++cap)
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
        if (setgroups(0, nullptr) != 0 || setresgid(id->gid, id->gid, id->gid) != 0 ||
            setresuid(id->uid, id->uid, id->uid) != 0)
            return fail("cannot become the login user");
        // Leaving root for another user cleared the permitted and effective
        // sets; the inheritable one is cleared here.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capset, &header, data) != 0) return fail("cannot clear capabilities");
        if (setuid(0) == 0 || geteuid() == 0) {
            errno = EPERM;
            return fail("root could be had again");
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("cannot set no-new-privileges");
    // Set after the change of user, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent)
        return fail("connection process gone");
    return true;
}

// The login process's side of one request and its answer.
bool ask(int fd, const login_message& request, login_kind reply_kind, int64_t deadline,
         login_message* reply) {
    std::string error;
    return send_login_message(fd, request) && receive_login_message(fd, deadline, reply, &error) &&
           reply->kind == reply_kind;
}

[[noreturn]] void run_login_child(const daemon_config& config, const daemon_client& client,
                                  module_counters* counters, const login_identity* id, int fd,
                                  pid_t parent) {
    // Its way out must not give back the connection's places.
    set_exit_release_hook(nullptr);
    std::string why;
    const int log_fd = client.route_log ? client.route_log() : -1;
    if (!seal_login_process(id, parent, &why) ||
        (config.login_seccomp && !seal_login_filter(log_fd, &why))) {
        daemon_log("connection from %s: login process: %s", client.address.c_str(), why.c_str());
        _exit(EXIT_IPC);
    }
    const int64_t deadline = platform_monotonic_ms() + client.handshake_seconds * 1000LL;
    auto index = [&](const daemon_module& m) {
        return static_cast<int32_t>(&m - config.modules.data());
    };
    daemon_client c = client;
    c.new_challenge = [&](const daemon_module& m, int* wait) {
        login_message reply;
        if (!ask(fd, {login_kind::CHALLENGE, index(m), 0, 0, {}}, login_kind::CHALLENGE_TEXT,
                 deadline, &reply) ||
            reply.strings.size() != 1)
            return std::string();
        *wait = reply.extra;
        return reply.strings[0];
    };
    c.check_answer = [&](const daemon_module& m, const std::string& user, const std::string&,
                         const std::string& response) {
        login_message reply;
        login_check verdict;
        if (ask(fd, {login_kind::ANSWER, index(m), 0, 0, {user, response}}, login_kind::VERDICT,
                deadline, &reply)) {
            verdict.ok = reply.number == 1;
            verdict.unchecked = reply.number == 2;
            verdict.delay = reply.extra;
        }
        return verdict;
    };
    c.enter_module = [&](const daemon_module& m, std::string* reason) {
        login_message reply;
        if (!ask(fd, {login_kind::ENTER, index(m), 0, 0, {}}, login_kind::ENTERED, deadline,
                 &reply) ||
            reply.strings.size() != 1) {
            *reason = "module " + m.name + " cannot be entered";
            return false;
        }
        *reason = reply.strings[0];
        return reply.number == 1;
    };
    // The address table is the privileged side's: the login process asks
    // it for delays and cannot touch the table or its lock.
    module_counters mine;
    if (counters) {
        mine = *counters;
        if (mine.addresses) munmap(mine.addresses, sizeof(address_table));
        mine.addresses = nullptr;
    }
    daemon_start start = daemon_line_exchange(config, c, counters ? &mine : nullptr);
    login_message result{login_kind::RESULT, start.module ? index(*start.module) : -1,
                         static_cast<int32_t>(start.outcome), start.protocol,
                         std::move(start.lines)};
    send_login_message(fd, result);
    _exit(EXIT_OK);
}

// The privileged side: answers the login process until it reports the
// outcome, or breaks off when it asks for anything out of turn.
class login_broker {
  public:
    login_broker(const daemon_config& config, const daemon_client& client,
                 module_counters* counters, int fd)
        : config_(config), client_(client), fd_(fd) {
        addresses_ = counters ? counters->addresses : nullptr;
    }

    // Serves requests until the outcome; false with *why on a fault.
    bool serve(daemon_start* start, std::string* why) {
        const int64_t deadline = platform_monotonic_ms() + (client_.handshake_seconds + 5) * 1000LL;
        for (;;) {
            login_message m;
            int wait = 0;
            if (!receive_login_message(fd_, deadline, &m, why)) return false;
            const daemon_module* module = module_of(m);
            switch (m.kind) {
                case login_kind::CHALLENGE:
                    if (!module || module->auth_users.empty() || challenged_ >= 0)
                        return out_of_turn(why);
                    challenged_ = m.module;
                    // An address still inside its delay gets no challenge.
                    wait = login_wait_seconds(addresses_, client_.address);
                    if (wait <= 0) challenge_ = make_challenge();
                    if (!send_login_message(
                            fd_,
                            {login_kind::CHALLENGE_TEXT, -1, 0, wait > 0 ? wait : 0, {challenge_}}))
                        return gone(why);
                    break;
                case login_kind::ANSWER:
                    if (!module || m.module != challenged_ || challenge_.empty() || answered_ ||
                        m.strings.size() != 2)
                        return out_of_turn(why);
                    answered_ = true;
                    if (!answer(*module, m.strings[0], m.strings[1])) return gone(why);
                    break;
                case login_kind::ENTER:
                    if (!module || entered_ != -1 ||
                        (!module->auth_users.empty() && logged_in_ != m.module))
                        return out_of_turn(why);
                    if (!enter(*module)) return gone(why);
                    break;
                case login_kind::RESULT:
                    return outcome(m, start, why);
                default:
                    return out_of_turn(why);
            }
        }
    }

  private:
    const daemon_module* module_of(const login_message& m) const {
        if (m.module < 0 || static_cast<size_t>(m.module) >= config_.modules.size()) return nullptr;
        return &config_.modules[static_cast<size_t>(m.module)];
    }
    static bool out_of_turn(std::string* why) {
        *why = "request out of turn";
        return false;
    }
    static bool gone(std::string* why) {
        *why = "login process gone";
        return false;
    }

    bool answer(const daemon_module& module, const std::string& user, const std::string& response) {
        login_check verdict;
        // Another connection of the address may have failed since the
        // challenge went out: its delay holds for this answer too.
        if (int wait = login_wait_seconds(addresses_, client_.address); wait > 0)
            verdict.delay = wait;
        else
            verdict =
                check_login_answer(module, addresses_, client_.address, user, challenge_, response);
        explicit_bzero(challenge_.data(), challenge_.size());
        if (verdict.ok) {
            logged_in_ = challenged_;
            user_ = user;
        }
        // 1: logged in; 2: the secrets file could not be used; 0: refused.
        const int32_t said = verdict.ok ? 1 : verdict.unchecked ? 2 : 0;
        return send_login_message(fd_, {login_kind::VERDICT, -1, said, verdict.delay, {}});
    }

    bool enter(const daemon_module& module) {
        std::string reason;
        bool ok;
        // What the login process checked before it asked is checked again.
        if (module.read_only || !client_may_reach(module, client_)) {
            reason = "module " + module.name + " refused";
            ok = false;
        } else {
            ok = !client_.enter_module || client_.enter_module(module, &reason);
        }
        entered_ = ok ? static_cast<int>(&module - config_.modules.data()) : -2;
        return send_login_message(fd_, {login_kind::ENTERED, -1, ok ? 1 : 0, 0, {reason}});
    }

    bool outcome(const login_message& m, daemon_start* start, std::string* why) {
        switch (m.number) {
            case daemon_start::LISTED:
            case daemon_start::REFUSED:
            case daemon_start::AUTH_FAILED:
            case daemon_start::BROKEN:
                start->outcome = static_cast<daemon_start::outcome_kind>(m.number);
                return true;
            case daemon_start::TRANSFER:
            case daemon_start::REFUSED_LATE:
                break;
            default:
                return out_of_turn(why);
        }
        // A session only in the module entered, at a version both speak.
        const daemon_module* module = module_of(m);
        if (!module || m.module != entered_ || m.extra < MIN_PROTOCOL_VERSION ||
            m.extra > PROTOCOL_VERSION)
            return out_of_turn(why);
        start->module = module;
        start->user = user_;
        start->protocol = m.extra;
        start->lines = m.strings;
        settle_session_words(*module, start);
        return true;
    }

    const daemon_config& config_;
    const daemon_client& client_;
    address_table* addresses_ = nullptr;
    int fd_;
    int challenged_ = -1;  // module of the challenge sent, -1: none yet
    std::string challenge_;
    bool answered_ = false;
    int logged_in_ = -1;  // module whose login passed
    std::string user_;
    int entered_ = -1;  // module entered; -2: entering failed
};

}  // namespace

bool resolve_login_user(const daemon_config& config, login_identity* out, std::string* error) {
    const std::string name = config.login_user.empty() ? DEFAULT_LOGIN_USER : config.login_user;
    uid_t number = 0;
    if (parse_id_number(name, &number)) {
        out->uid = number;
        out->gid = static_cast<gid_t>(number);
    } else {
        const passwd* pw = getpwnam(name.c_str());
        if (!pw) {
            *error = "the login user \"" + name +
                     "\" (key \"login user\") does not exist; create it as a system user "
                     "with no home and no files (\"adduser --system --group --no-create-home "
                     "--home /nonexistent " +
                     name + "\") or give an unused number";
            return false;
        }
        out->uid = pw->pw_uid;
        out->gid = pw->pw_gid;
    }
    if (out->uid == 0) {
        *error = "the login user \"" + name + "\" (key \"login user\") is root";
        return false;
    }
    for (const daemon_module& m : config.modules) {
        session_identity id;
        std::string reason;
        if (!resolve_session_identity(m, 0, 0, &id, &reason)) continue;  // refused at its login
        if (id.uid == out->uid) {
            *error = "module " + m.name + ": its sessions' user " + id.user +
                     " is the login user (key \"login user\"); they must differ";
            return false;
        }
    }
    return true;
}

bool serve_login_requests(const daemon_config& config, const daemon_client& client,
                          module_counters* counters, int fd, daemon_start* start,
                          std::string* why) {
    login_broker broker(config, client, counters, fd);
    return broker.serve(start, why);
}

daemon_start run_login_process(const daemon_config& config, const daemon_client& client,
                               module_counters* counters, const login_identity* id) {
    daemon_start start;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        daemon_log("connection from %s: no login process: %s", client.address.c_str(),
                   strerror(errno));
        return start;
    }
    // first: this side's end; second: the login process's.
    fd_pair pair(fds);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        pair.first.reset();
        run_login_child(config, client, counters, id, pair.second.get(), parent);
    }
    pair.second.reset();
    if (child < 0) {
        daemon_log("connection from %s: no login process: %s", client.address.c_str(),
                   strerror(errno));
        return start;
    }
    std::string why;
    bool ok = serve_login_requests(config, client, counters, pair.first.get(), &start, &why);
    // Closed before the wait: a login process still reading sees the end.
    pair.first.reset();
    // A connection that has had its answer and starts no session gives its
    // places back now, for the address's next connection.
    if (counters && (!ok || (start.outcome != daemon_start::TRANSFER &&
                             start.outcome != daemon_start::REFUSED_LATE)))
        release_connection_places(counters, counters->my_slot);
    // It ends by itself once it has reported; one that does not is ended
    // (while this process may still signal it) or dies with this process.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 2000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) {
        if (!ok || i == 1000) kill(child, SIGKILL);
        usleep(1000);
    }
    if (ok && (done != child || !WIFEXITED(status) || WEXITSTATUS(status) != EXIT_OK)) {
        ok = false;
        why = "login process did not end";
    }
    if (!ok) {
        daemon_log("connection from %s: login process: %s", client.address.c_str(), why.c_str());
        start = daemon_start();
    }
    return start;
}
