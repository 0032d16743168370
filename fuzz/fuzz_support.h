// What the fuzz targets share: the check that aborts (which the fuzzer
// reports as a crash) and the scratch files of one process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace fuzz {

namespace fs = std::filesystem;

// Aborts with `what`, named by `target`, unless `ok`.
inline void require(bool ok, const char* target, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// The scratch files of this process, in the temporary directory. They are
// removed after every input, so that nothing is left behind however the
// fuzzer ends, except the files of an input that failed a check.
struct scratch_files {
    fs::path in, out, cli_out, console;
    void remove() const {
        std::error_code ignored;
        for (const fs::path* p : {&in, &out, &cli_out, &console}) fs::remove(*p, ignored);
    }
};

// Names no other process uses: `prefix`, a random number, then the role.
inline scratch_files make_scratch(const std::string& prefix, const std::string& in_name) {
    std::random_device rd;
    std::string stem = prefix + std::to_string(std::mt19937_64(rd())()) + "-";
    fs::path dir = fs::temp_directory_path();
    return scratch_files{dir / (stem + in_name), dir / (stem + "out.avi"), dir / (stem + "cli.avi"),
                         dir / (stem + "console.txt")};
}

}  // namespace fuzz
