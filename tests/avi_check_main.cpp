// avi_check FILE...: checks the structure of rebuilt AVI files; prints the
// problems found and exits with 1 when there are any.
#include <cstdio>

#include "avi_check.h"

int main(int argc, char** argv) {
    int status = argc > 1 ? 0 : 2;
    if (argc < 2) std::fprintf(stderr, "Usage: %s FILE...\n", argv[0]);
    for (int i = 1; i < argc; ++i) {
        avi_check::report r = avi_check::check_avi_file(argv[i]);
        if (r.ok()) {
            std::printf("%s: ok, %zu frames in %u RIFF chunks%s\n", argv[i], r.frames.size(), r.riff_count,
                        r.has_odml_index ? " with an OpenDML index" : "");
        } else {
            std::printf("%s:\n%s", argv[i], r.describe().c_str());
            status = 1;
        }
    }
    return status;
}
