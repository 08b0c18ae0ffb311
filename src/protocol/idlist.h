// Owner and group name lists: the sender remembers the ids it wrote into file
// entries and, after the file list, sends each with its local name, so that
// the receiver can map ids by name. The receiving side reads the lists back
// and maps each remote id to the local id of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stream;

// One listed id, in order of first appearance.
struct id_list_entry {
    id_list_entry* next = nullptr;  // next entry or null
    int32_t id = 0;                 // the numeric owner or group id
    int32_t local_id = 0;           // the id the name maps to on the receiving side
    std::string name;               // the name found by the lookup
};

// Longest name the wire form carries (its length travels in one byte).
constexpr int MAX_ID_NAME_LENGTH = 255;

// How owners and groups travel: which lists go (-o, -g) and whether ids
// are sent as numbers only (--numeric-ids: no lists at all).
struct id_mapping {
    bool numeric_ids = false;
    bool owner = false;
    bool group = false;
};

// The two lists of one connection, empty at start. On the sending side they
// fill while the file list is written; on the receiving side they are read
// after it and only looked up from then on.
class id_lists {
  public:
    id_lists() = default;
    ~id_lists();
    id_lists(const id_lists&) = delete;
    id_lists& operator=(const id_lists&) = delete;

    // Set by the owner of the stream before the file list goes.
    id_mapping mapping;

    // Notes an owner id written into a file entry.
    void add_owner_id(int32_t id);
    // Notes a group id written into a file entry.
    void add_group_id(int32_t id);
    // Writes the owner list (with -o) and the group list (with -g) unless
    // --numeric-ids.
    void send(stream& io) const;
    // Receiving side: reads what send wrote, under the same mapping, and
    // looks every name up locally.
    void receive(stream& io);
    // The local id for a remote owner id: the id of the same name, else the id itself.
    int32_t match_owner_id(int32_t remote_id) const;
    // The local id for a remote group id: the id of the same name, else the id itself.
    int32_t match_group_id(int32_t remote_id) const;
    // Frees both lists.
    void clear();
    const id_list_entry* owners() const { return owner_list_; }
    const id_list_entry* groups() const { return group_list_; }

  private:
    id_list_entry* owner_list_ = nullptr;
    id_list_entry* group_list_ = nullptr;
};

// The lists of io: id_lists::send and id_lists::receive.
void send_id_lists(stream& io);
void receive_id_lists(stream& io);
// The platform's name of a user id, or none.
std::optional<std::string> owner_name_of(int32_t id);
// The platform's name of a group id, or none.
std::optional<std::string> group_name_of(int32_t id);
// A new entry holding id and a copy of name.
id_list_entry* add_list(int32_t id, std::string_view name);

// Reads the local user and group databases into memory: from then on the
// receiving side maps names through that copy instead of asking the system,
// which a peer that has since changed its root directory no longer can.
// The copy is the process's (the system's databases are too), kept for the
// rest of it.
void load_local_id_tables();
