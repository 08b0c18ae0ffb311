#include "receiver/entry_names.h"

#include <cstring>
#include <utility>

#include "filelist/entry.h"

void entry_names::assign(const file_list* list, bool renamed, std::string renamed_to) {
    list_ = list;
    refused_.assign(static_cast<size_t>(list->count), false);
    renamed_ = renamed;
    renamed_to_ = std::move(renamed_to);
}

std::string entry_names::operator[](size_t index) const {
    const file_entry* e = list_->entries[index];
    if (refused_[index] || !e->base_name()) return std::string();
    if (renamed_) return renamed_to_;
    // Built here rather than with entry_path, whose buffers are shared by
    // every caller: the generator and the receiver ask from two threads.
    std::string name;
    if (const char* dir = e->dir_name()) {
        name.reserve(strlen(dir) + 1 + strlen(e->base_name()));
        name += dir;
        name += '/';
    }
    name += e->base_name();
    return name;
}
