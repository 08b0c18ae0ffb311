#include "filelist/entry.h"

#include <cstdio>

#include "driver/util.h"

const char* entry_path(const file_entry* entry) {
    static char buffers[10][PATH_BUFFER_SIZE];
    static int next = 0;
    char* buf = buffers[next];
    next = (next + 1) % 10;
    if (entry->dir_name)
        snprintf(buf, PATH_BUFFER_SIZE, "%s/%s", entry->dir_name, entry->base_name);
    else
        snprintf(buf, PATH_BUFFER_SIZE, "%s", entry->base_name ? entry->base_name : "");
    return buf;
}
