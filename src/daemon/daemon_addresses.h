// What the daemon knows of each client address: how many connections it
// holds now, and the failed logins that make its next logins wait. The
// table lives in memory shared by the listener and its connection
// processes, so a login asked for on a connection opened before another
// one failed still meets the delay. It has a fixed number of records: a
// client with many addresses can only push out the oldest failures, never
// make it grow. Its lock is a robust process-shared mutex, so a connection
// process that dies holding it leaves the table usable.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/listener.h"

// Records in the table; more than the connection processes there can ever
// be, so a new address always finds one that holds no connection.
constexpr int ADDRESS_RECORDS = 4096;
// Failed logins older than this are forgotten.
constexpr int FAILURE_MEMORY_SECONDS = 600;

struct address_record {
    char address[CLIENT_ADDRESS_SIZE];  // "" : free
    int connections;                    // connection processes from it now
    int failures;                       // failed logins within the memory
    int64_t last_failure_ms;            // monotonic time of the last one
    int64_t wait_until_ms;              // no login before this time
};

struct address_table {
    pthread_mutex_t lock;
    int record_count;
    address_record records[ADDRESS_RECORDS];
};

// A fresh table in shared anonymous memory (the out-of-memory exit when
// none can be had); inherited by every process forked later.
address_table* make_address_table();
// Counts one more connection from address unless it already holds limit;
// the record's index, or -1 when the address is at its limit.
int take_address_connection(address_table* table, const std::string& address, int limit);
// Gives back one connection of that record (the index take returned).
void release_address_connection(address_table* table, int record);
// Seconds until address may try a login again, rounded up; 0: now.
int login_wait_seconds(address_table* table, const std::string& address);
// Notes a failed login from address; the seconds its next login must wait.
int note_failed_login(address_table* table, const std::string& address);
