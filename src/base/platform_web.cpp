// platform_web.cpp: the platform layer of the WebAssembly build, made with
// Emscripten, run in a browser's Web Worker (by the page in web/) or under
// Node (build/web/avirebuild.js).
//
// Emscripten's C library is a POSIX one, so this is platform_posix.cpp with
// four answers of its own, whose POSIX versions are compiled under other
// names and left unused:
//
// - usable_cores: 1. The build has no threads, so no writer thread starts.
// - lock_file: unsupported. Emscripten's flock pretends to succeed, and a
//   lock that holds nothing must not say `locked`.
// - read_at: a seek and a read. Emscripten's pread passes only the low 32
//   bits of the offset on, which would read the wrong bytes past 2 GiB; its
//   seek takes all 64. The read moves the descriptor's position, as on
//   Windows, which the callers allow for.
// - stderr_is_terminal: what Node says of its standard error, and false in
//   a browser. Emscripten takes every standard stream for a terminal, and
//   the progress line would otherwise go into a pipe, or into the page's
//   messages.
#include "base/platform.h"

// Every header that platform_posix.cpp includes, before the names change.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <emscripten.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/platform_interruption.h"

#define usable_cores posix_usable_cores
#define lock_file posix_lock_file
#define read_at posix_read_at
#define stderr_is_terminal posix_stderr_is_terminal
#include "base/platform_posix.cpp"
#undef usable_cores
#undef lock_file
#undef read_at
#undef stderr_is_terminal

namespace {

EM_JS(int, node_stderr_is_terminal, (), {
    return typeof process === 'object' && process.stderr && process.stderr.isTTY ? 1 : 0;
});

}  // namespace

namespace platform {

unsigned usable_cores() { return 1; }

lock_result lock_file(std::FILE*, bool) { return lock_result::unsupported; }

std::int64_t read_at(std::FILE* f, std::int64_t offset, void* buffer, std::size_t length) {
    const int fd = fileno(f);
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
    for (;;) {
        ssize_t got = read(fd, buffer, length);
        if (got >= 0 || errno != EINTR) return static_cast<std::int64_t>(got);
    }
}

bool stderr_is_terminal() { return node_stderr_is_terminal() != 0; }

}  // namespace platform
