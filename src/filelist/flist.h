// Walking the sources into the file list.
#pragma once

// Set to 1 whenever a local file or directory cannot be read or walked; sent
// to the peer after the file list and turns a clean exit into code 23.
extern int io_error_flag;
