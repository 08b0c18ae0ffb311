// The per-file lines of the sender: the name at -v and the --log-format
// line once a file was sent. Kept with the sender, where file entries and
// the transfer counters are known; the message layer below knows neither.
#pragma once

struct file_entry;
struct transfer_stats_record;

// Prints one --log-format line for a file: the escapes %l %p %o %f %t %b %c
// %m %P expanded, with before (transfer_stats when the file began) giving %b
// and %c; an expansion past 1023 characters ends the program with code 13.
void expand_log_format(int cls, const char* format, const char* op, const file_entry* entry,
                       const transfer_stats_record& before);
// After a file was sent: its --log-format line, when a format is set.
void log_sent_file(const file_entry* entry, const transfer_stats_record& before);
// Before a file is sent (or would be, in a dry run): its name at -v.
void log_file_name(const file_entry* entry, const char* name);
