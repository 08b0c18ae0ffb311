// The name of each entry of a received list under the destination root,
// made when asked rather than kept: a list of millions of entries would
// otherwise hold a string for every one of them for the whole session.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct file_list;

class entry_names {
  public:
    // Names the entries of list by their paths; with renamed, its one live
    // entry by renamed_to instead.
    void assign(const file_list* list, bool renamed = false, std::string renamed_to = {});
    // The name of the entry at index; "" for a cleared slot or a refused name.
    // Safe from several threads once assigned.
    std::string operator[](size_t index) const;
    size_t size() const { return refused_.size(); }
    // The entry at index is left alone: its name reads "" from now on.
    void refuse(size_t index) { refused_[index] = true; }

  private:
    const file_list* list_ = nullptr;
    std::vector<bool> refused_;
    bool renamed_ = false;
    std::string renamed_to_;
};
