// Program entry of the push client.
#include "driver/log.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    _exit_cleanup(EXIT_USAGE, "main", __LINE__);
    return EXIT_USAGE;
}
