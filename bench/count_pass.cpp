// Runs only the counting pass over a file and prints the count, so that
// the pass can be timed on its own against reading the file with cat.
#include <cinttypes>
#include <cstdio>

#include "salvage_tool.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: count_pass FILE\n");
        return 2;
    }
    in_stream in = open_in_stream(argv[1]);
    if (!in.file) {
        std::fprintf(stderr, "count_pass: cannot open %s\n", argv[1]);
        return 1;
    }
    std::int64_t count = count_00dc(in);
    std::printf("%" PRId64 "\n", count);
    return in.error == 0 ? 0 : 1;
}
