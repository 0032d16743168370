// avi_check [--any] FILE...: checks the structure of rebuilt AVI files;
// prints the problems found and exits with 1 when there are any. Files are
// held to avisalvage's layout, or with --any to that of any well-formed AVI
// of one or more streams.
#include <cstdio>
#include <cstring>

#include "avi_check.h"

int main(int argc, char** argv) {
    int first = 1;
    avi_check::layout kind = avi_check::layout::salvage;
    if (argc > 1 && std::strcmp(argv[1], "--any") == 0) {
        kind = avi_check::layout::any;
        first = 2;
    }
    int status = argc > first ? 0 : 2;
    if (argc <= first) std::fprintf(stderr, "Usage: %s [--any] FILE...\n", argv[0]);
    for (int i = first; i < argc; ++i) {
        avi_check::report r = avi_check::check_avi_file(argv[i], kind);
        if (r.ok()) {
            std::printf("%s: ok, %zu frames, %zu streams in %u RIFF chunks%s\n", argv[i], r.frames.size(),
                        r.streams.size(), r.riff_count, r.has_odml_index ? " with an OpenDML index" : "");
        } else {
            std::printf("%s:\n%s", argv[i], r.describe().c_str());
            status = 1;
        }
    }
    return status;
}
