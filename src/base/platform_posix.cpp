// platform_posix.cpp: the platform layer on POSIX systems (Linux, and any
// other with pread, flock and signals).
#include "base/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#ifdef __linux__
#include <sched.h>
#ifndef __EMSCRIPTEN__
#include <sys/vfs.h>
#endif
#endif
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/platform_interruption.h"

namespace platform {

file_handle open_file(const std::string& utf8_path, const char* mode) {
    return file_handle(std::fopen(utf8_path.c_str(), mode));
}

bool seek_to(std::FILE* f, std::int64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool is_same_file(std::FILE* opened, const std::string& utf8_path) {
    struct stat a {};
    struct stat b {};
    if (fstat(fileno(opened), &a) != 0) return false;
    if (stat(utf8_path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::int64_t read_at(std::FILE* f, std::int64_t offset, void* buffer, std::size_t length) {
    for (;;) {
        ssize_t got = pread(fileno(f), buffer, length, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return static_cast<std::int64_t>(got);
    }
}

std::int64_t file_size(std::FILE* opened) {
    struct stat st {};
    if (fstat(fileno(opened), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

namespace {

// A stream for binary update on the descriptor `fd` (none for -1), which
// it then owns; errno as the failure left it.
file_handle update_stream(int fd) {
    if (fd < 0) return file_handle();
    std::FILE* f = fdopen(fd, "r+b");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file_handle(f);
}

}  // namespace

file_handle open_for_update(const std::string& utf8_path, bool& created) {
    created = false;
    // An existing file first, then a new one, so that `created` is only
    // true for a file this call made; the last try covers a file that
    // came or went between the two, and a symbolic link to a file that
    // does not exist yet (O_EXCL refuses to follow it).
    const int tries[] = {O_RDWR, O_RDWR | O_CREAT | O_EXCL, O_RDWR | O_CREAT};
    int fd = -1;
    for (int i = 0; i < 3 && fd < 0; ++i) {
        fd = open(utf8_path.c_str(), tries[i] | O_CLOEXEC, 0666);
        if (fd < 0 && errno != ENOENT && errno != EEXIST) return file_handle();
        created = fd >= 0 && i == 1;
    }
    return update_stream(fd);
}

file_handle create_new_file(const std::string& utf8_path) {
    return update_stream(open(utf8_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

bool remove_file(const std::string& utf8_path) { return unlink(utf8_path.c_str()) == 0; }

std::int64_t tell(std::FILE* f) { return static_cast<std::int64_t>(ftello(f)); }

namespace {
file_kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return file_kind::regular;
    if (S_ISDIR(mode)) return file_kind::directory;
    if (S_ISBLK(mode)) return file_kind::block_device;
    if (S_ISCHR(mode)) return file_kind::character_device;
    if (S_ISFIFO(mode)) return file_kind::pipe;
    if (S_ISSOCK(mode)) return file_kind::socket;
    return file_kind::other;
}
}  // namespace

file_kind kind_of_path(const std::string& utf8_path) {
    struct stat st {};
    if (stat(utf8_path.c_str(), &st) != 0) return file_kind::missing;
    return kind_of_mode(st.st_mode);
}

file_kind kind_of_file(std::FILE* opened) {
    struct stat st {};
    if (fstat(fileno(opened), &st) != 0) return file_kind::missing;
    return kind_of_mode(st.st_mode);
}

bool is_same_open_file(std::FILE* a, std::FILE* b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

lock_result lock_file(std::FILE* f, bool exclusive) {
    int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result;
    do {
        result = flock(fileno(f), how);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return lock_result::locked;
    return errno == EWOULDBLOCK || errno == EAGAIN ? lock_result::held_elsewhere : lock_result::unsupported;
}

void prepare_standard_streams() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, so exactly `fd`.
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
}

std::int64_t readable_size(std::FILE* opened) {
    struct stat st {};
    int fd = fileno(opened);
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    if (!S_ISBLK(st.st_mode)) return -1;
    // A block device tells its capacity only by a seek to its end; the
    // reads are positional, but the descriptor's position is put back.
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (here >= 0) lseek(fd, here, SEEK_SET);
    return static_cast<std::int64_t>(end);
}

bool truncate_file(std::FILE* f, std::int64_t size) {
    for (;;) {
        if (ftruncate(fileno(f), static_cast<off_t>(size)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool holes_cost_nothing(std::FILE* f) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    struct statfs fs {};
    if (fstatfs(fileno(f), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // F2FS
        case 0x2FC12FC1:  // ZFS
            return true;
        default:
            return false;
    }
#else
    (void)f;
    return false;
#endif
}

namespace {

extern "C" void on_interrupt(int signal_number) {
    if (note_interruption(signal_number)) return;
    // The second one: the default action, which ends the program, as soon
    // as this handler returns.
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signal_number, &fatal, nullptr);
    raise(signal_number);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction note {};
    note.sa_handler = on_interrupt;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the program was started to ignore (nohup, a background
        // job of a script) stays ignored.
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &note, nullptr);
    }
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

bool stderr_is_terminal() { return isatty(fileno(stderr)) != 0; }

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

utf8_console::utf8_console() = default;
utf8_console::~utf8_console() = default;

unsigned console_process_count() { return 0; }

bool stdin_is_terminal() { return isatty(fileno(stdin)) != 0; }

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

}  // namespace platform
