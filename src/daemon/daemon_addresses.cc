// The per-address table of the daemon (see daemon_addresses.h). Every
// change happens under the one lock, and the work under it is a scan of a
// few thousand small records, so a listener and its connection processes
// never wait long for each other.
#include "daemon/daemon_addresses.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/util.h"
#include "daemon/daemon_auth.h"
#include "transport/platform.h"

namespace {

// Holds the table's lock; an owner that died with it is forgiven, since
// every record stays meaningful whatever step it was stopped at.
class table_lock {
  public:
    explicit table_lock(address_table* t) : t_(t) {
        if (pthread_mutex_lock(&t_->lock) == EOWNERDEAD) pthread_mutex_consistent(&t_->lock);
    }
    ~table_lock() { pthread_mutex_unlock(&t_->lock); }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;

  private:
    address_table* t_;
};

bool remembers_failures(const address_record& r, int64_t now) {
    return r.failures > 0 &&
           (now - r.last_failure_ms < FAILURE_MEMORY_SECONDS * 1000LL || now < r.wait_until_ms);
}

address_record* find(address_table* t, const std::string& address) {
    for (int i = 0; i < t->record_count; ++i)
        if (address == t->records[i].address) return &t->records[i];
    return nullptr;
}

// The record of address, made when there is none: in a free record, or
// else in place of the one holding no connection whose last failure is the
// oldest. Null only for an address too long for a record.
address_record* find_or_make(address_table* t, const std::string& address, int64_t now) {
    if (address.empty() || address.size() >= CLIENT_ADDRESS_SIZE) return nullptr;
    if (address_record* r = find(t, address)) return r;
    address_record* chosen = nullptr;
    for (int i = 0; i < t->record_count; ++i) {
        address_record& r = t->records[i];
        if (r.connections > 0) continue;
        if (!r.address[0] || !remembers_failures(r, now)) {
            chosen = &r;
            break;
        }
        if (!chosen || r.last_failure_ms < chosen->last_failure_ms) chosen = &r;
    }
    if (!chosen) return nullptr;
    memset(chosen, 0, sizeof *chosen);
    memcpy(chosen->address, address.data(), address.size());
    return chosen;
}

}  // namespace

address_table* make_address_table() {
    void* mem = mmap(nullptr, sizeof(address_table), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) fail_out_of_memory("daemon address table");
    auto* t = static_cast<address_table*>(mem);  // zero-filled: every record free
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&t->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    t->record_count = ADDRESS_RECORDS;
    return t;
}

int take_address_connection(address_table* t, const std::string& address, int limit) {
    table_lock hold(t);
    address_record* r = find_or_make(t, address, platform_monotonic_ms());
    if (!r || r->connections >= limit) return -1;
    ++r->connections;
    return static_cast<int>(r - t->records);
}

void release_address_connection(address_table* t, int record) {
    if (!t || record < 0 || record >= t->record_count) return;
    table_lock hold(t);
    if (t->records[record].connections > 0) --t->records[record].connections;
}

int login_wait_seconds(address_table* t, const std::string& address) {
    if (!t) return 0;
    table_lock hold(t);
    const address_record* r = find(t, address);
    const int64_t left = r ? r->wait_until_ms - platform_monotonic_ms() : 0;
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

int note_failed_login(address_table* t, const std::string& address) {
    if (!t) return 0;
    table_lock hold(t);
    const int64_t now = platform_monotonic_ms();
    address_record* r = find_or_make(t, address, now);
    if (!r) return 0;
    if (!remembers_failures(*r, now)) r->failures = 0;
    const int delay = auth_failure_delay(r->failures);
    ++r->failures;
    r->last_failure_ms = now;
    r->wait_until_ms = now + delay * 1000LL;
    return delay;
}
