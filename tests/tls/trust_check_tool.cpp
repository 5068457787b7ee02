// The administrator helper's check without its install: what a fake pkexec runs in the tests, so
// that the whole road from the store to the check is taken without writing to /etc.
#include "tls/anchor_check.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto checked = mscan::anchorCheck::file(argv[1]);
    if (!checked.certificate) {
        std::fprintf(stderr, "%s\n", checked.refusal.c_str());
        return 1;
    }
    return 0;
}
