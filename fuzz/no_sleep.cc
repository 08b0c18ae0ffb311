// Linked in place of platform_sleep (--wrap) for the daemon-lines target: a
// pause only costs the fuzzer time and changes nothing it could find.
#include <cstdint>

extern "C" void __wrap__Z14platform_sleepll(int64_t, int64_t) {}
