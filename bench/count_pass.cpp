// Runs only the counting pass over a file and prints the count, so that
// the pass can be timed on its own against reading the file with cat. It
// uses the machine as the tool does: the threads and blocks that
// tuning_for picks for the processors it may run on.
#include <cinttypes>
#include <cstdio>

#include "salvage/salvage_tool.h"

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
    progress_meter silent;
    std::int64_t count =
        count_00dc(in, silent, tuning_for(platform::usable_cores(), platform::file_size(in.file.get())));
    std::printf("%" PRId64 "\n", count);
    return in.error == 0 ? 0 : 1;
}
