// Ids are remembered only when the platform knows a name for them: an id
// without a name is looked up again the next time it is written, and the
// lists on the wire then hold exactly the named ids. Lookups use the
// reentrant database calls with a buffer that grows on ERANGE, so a long
// group membership line never fails the lookup. A name longer than the one
// length byte can carry is treated as no name rather than sent cut or with a
// wrapped length.
#include "protocol/idlist.h"

#if __has_include(<pwd.h>) && __has_include(<grp.h>)
#include <grp.h>
#include <pwd.h>
#define DORVA_HAVE_USER_DATABASE 1
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "protocol/io.h"

namespace {

// A peer may send at most this many entries per list.
constexpr int MAX_ID_LIST_ENTRIES = 1 << 20;

enum class id_kind { owner, group };

[[maybe_unused]] std::optional<std::string> checked_name(const char* name) {
    if (!name || strlen(name) > static_cast<size_t>(MAX_ID_NAME_LENGTH)) return std::nullopt;
    return std::string(name);
}

#ifdef DORVA_HAVE_USER_DATABASE
// Calls lookup(buffer) with a growing buffer until it stops answering ERANGE.
template <typename Lookup>
bool with_db_buffer(Lookup lookup) {
    std::vector<char> buffer(1024);
    for (;;) {
        int rc = lookup(buffer);
        if (rc != ERANGE) return rc == 0;
        if (buffer.size() >= (1u << 24)) return false;
        buffer.resize(buffer.size() * 2);
    }
}
#endif

std::optional<std::string> name_of(id_kind kind, int32_t id) {
#ifdef DORVA_HAVE_USER_DATABASE
    std::optional<std::string> found;
    if (kind == id_kind::owner) {
        with_db_buffer([&](std::vector<char>& buf) {
            struct passwd pw, *result = nullptr;
            int rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &result);
            if (rc == 0 && result) found = checked_name(result->pw_name);
            return rc;
        });
    } else {
        with_db_buffer([&](std::vector<char>& buf) {
            struct group gr, *result = nullptr;
            int rc = getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &result);
            if (rc == 0 && result) found = checked_name(result->gr_name);
            return rc;
        });
    }
    return found;
#else
    (void)kind;
    (void)id;
    return std::nullopt;
#endif
}

// The databases' copies once load_local_id_tables ran: name -> id. Per
// process, as the databases they copy: a receiving peer takes the copy before
// it changes its root directory and maps through it for the rest of its life.
bool tables_loaded = false;
std::map<std::string, int32_t> user_table;
std::map<std::string, int32_t> group_table;

std::optional<int32_t> local_id_of(id_kind kind, const char* name) {
    if (tables_loaded) {
        const std::map<std::string, int32_t>& table =
            kind == id_kind::owner ? user_table : group_table;
        auto it = table.find(name);
        if (it == table.end()) return std::nullopt;
        return it->second;
    }
#ifdef DORVA_HAVE_USER_DATABASE
    std::optional<int32_t> found;
    if (kind == id_kind::owner) {
        with_db_buffer([&](std::vector<char>& buf) {
            struct passwd pw, *result = nullptr;
            int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &result);
            if (rc == 0 && result) found = static_cast<int32_t>(result->pw_uid);
            return rc;
        });
    } else {
        with_db_buffer([&](std::vector<char>& buf) {
            struct group gr, *result = nullptr;
            int rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &result);
            if (rc == 0 && result) found = static_cast<int32_t>(result->gr_gid);
            return rc;
        });
    }
    return found;
#else
    (void)kind;
    (void)name;
    return std::nullopt;
#endif
}

bool list_holds(const id_list_entry* list, int32_t id) {
    for (; list; list = list->next)
        if (list->id == id) return true;
    return false;
}

void append(id_list_entry** list, id_list_entry* entry) {
    while (*list) list = &(*list)->next;
    *list = entry;
}

void add_id(id_list_entry** list, bool numeric_ids, id_kind kind, int32_t id) {
    if (numeric_ids || id == 0) return;
    if (list_holds(*list, id)) return;
    std::optional<std::string> name = name_of(kind, id);
    if (!name) return;
    append(list, add_list(id, name->c_str()));
}

void send_list(stream& io, const id_list_entry* list) {
    for (; list; list = list->next) {
        int len = static_cast<int>(list->name.size());
        io.write_int32(list->id);
        io.write_u8(static_cast<uint8_t>(len));
        io.write_bytes(list->name);
    }
    io.write_int32(0);
}

void receive_list(stream& io, id_list_entry** list, id_kind kind) {
    int count = 0;
    for (;;) {
        int32_t id = io.read_int32();
        if (id == 0) return;
        if (++count > MAX_ID_LIST_ENTRIES) {
            msg_printf(MSG_ERROR, "too many entries in the %s name list\n",
                       kind == id_kind::owner ? "user" : "group");
            fatal(EXIT_STREAM_DATA, "idlist", __LINE__);
        }
        uint8_t len_byte = io.read_u8();
        char name[MAX_ID_NAME_LENGTH + 1];
        io.read_bytes({name, len_byte});
        name[len_byte] = '\0';
        // A name with a NUL byte in it cannot be a local name: it maps to nothing.
        bool usable = len_byte > 0 && !memchr(name, '\0', len_byte);
        if (list_holds(*list, id)) continue;
        id_list_entry* entry = add_list(id, name);
        std::optional<int32_t> local = usable ? local_id_of(kind, name) : std::nullopt;
        entry->local_id = local ? *local : id;
        append(list, entry);
    }
}

int32_t match_id(const id_list_entry* list, int32_t remote_id) {
    for (; list; list = list->next)
        if (list->id == remote_id) return list->local_id;
    return remote_id;
}

void free_list(id_list_entry** list) {
    while (*list) {
        id_list_entry* next = (*list)->next;
        delete *list;
        *list = next;
    }
}

}  // namespace

std::optional<std::string> owner_name_of(int32_t id) {
    return name_of(id_kind::owner, id);
}
std::optional<std::string> group_name_of(int32_t id) {
    return name_of(id_kind::group, id);
}

id_list_entry* add_list(int32_t id, std::string_view name) {
    auto* entry = new (std::nothrow) id_list_entry;
    if (!entry) fail_out_of_memory("add_list");
    entry->name = name;
    entry->id = id;
    entry->local_id = id;
    return entry;
}

id_lists::~id_lists() {
    clear();
}

void id_lists::add_owner_id(int32_t id) {
    add_id(&owner_list_, mapping.numeric_ids, id_kind::owner, id);
}
void id_lists::add_group_id(int32_t id) {
    add_id(&group_list_, mapping.numeric_ids, id_kind::group, id);
}

void id_lists::send(stream& io) const {
    if (mapping.numeric_ids) return;
    if (mapping.owner) send_list(io, owner_list_);
    if (mapping.group) send_list(io, group_list_);
}

void id_lists::receive(stream& io) {
    if (mapping.numeric_ids) return;
    if (mapping.owner) receive_list(io, &owner_list_, id_kind::owner);
    if (mapping.group) receive_list(io, &group_list_, id_kind::group);
}

int32_t id_lists::match_owner_id(int32_t remote_id) const {
    return match_id(owner_list_, remote_id);
}
int32_t id_lists::match_group_id(int32_t remote_id) const {
    return match_id(group_list_, remote_id);
}

void id_lists::clear() {
    free_list(&owner_list_);
    free_list(&group_list_);
}

void send_id_lists(stream& io) {
    io.ids.send(io);
}

void receive_id_lists(stream& io) {
    io.ids.receive(io);
}

void load_local_id_tables() {
#ifdef DORVA_HAVE_USER_DATABASE
    // The first entry of a name wins, as getpwnam would find it.
    setpwent();
    while (struct passwd* pw = getpwent())
        if (pw->pw_name) user_table.emplace(pw->pw_name, static_cast<int32_t>(pw->pw_uid));
    endpwent();
    setgrent();
    while (struct group* gr = getgrent())
        if (gr->gr_name) group_table.emplace(gr->gr_name, static_cast<int32_t>(gr->gr_gid));
    endgrent();
#endif
    tables_loaded = true;
}
