/*
 * Implements one set of file, console and argument functions twice, over the Windows API and over
 * POSIX, and the preprocessor picks one. The Windows half converts between UTF-8 and wide text at
 * the system boundary, and its positional read maps system error codes to errno. The functions
 * keep no state of their own between calls; a `utf8_console` object remembers the code page to put
 * back.
 */
#include "platform.h"

#include <cerrno>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so no
    // terminator is counted.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminating null: "abc" gives 4 and a string of 3, an
    // empty text gives 1, a failure 0. The second call's null lands on the string's own
    // terminator.
    if (n <= 1) return {};
    std::string utf8(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

}  // namespace

file_handle open_file(const std::string& utf8_path, const char* mode) {
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return file_handle(_wfopen(widen(utf8_path).c_str(), wide_mode.c_str()));
}

bool seek_to(std::FILE* f, std::int64_t offset) {
    return _fseeki64(f, offset, SEEK_SET) == 0;
}

bool is_same_file(std::FILE* opened, const std::string& utf8_path) {
    HANDLE a = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened)));
    // Access 0 is enough to query a file's identity, and the full sharing flags let this open
    // succeed beside handles that are already reading or writing. The backup flag lets a directory
    // be opened too.
    HANDLE b = CreateFileW(widen(utf8_path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (b == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    // A file index is unique only within its volume, so the volume serial number must match as
    // well.
    bool same = GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
                ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    CloseHandle(b);
    return same;
}

std::int64_t read_at(std::FILE* f, std::int64_t offset, void* buffer, std::size_t length) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = EBADF;
        return -1;
    }
    // One ReadFile moves at most a DWORD; callers loop for more.
    DWORD want = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
    OVERLAPPED at{};
    // The 64-bit offset travels in two halves: 5 GiB, 0x140000000, becomes 0x40000000 here and 1
    // in `OffsetHigh`.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, &at)) {
        DWORD code = GetLastError();
        // A read at an offset past the end reports the end of the file as an error; callers expect
        // 0 bytes instead.
        if (code == ERROR_HANDLE_EOF) return 0;
        errno = code == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return -1;
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t file_size(std::FILE* opened) {
    struct _stati64 st {};
    // Only a regular file has a size to report; pipes and devices give -1.
    if (_fstati64(_fileno(opened), &st) != 0 || (st.st_mode & _S_IFREG) == 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int wide_argc = 0;
    LPWSTR* wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
    std::vector<std::string> args;
    // Where the wide command line can't be split, the narrow arguments are passed on unconverted.
    if (wide_argv == nullptr) {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 0; i < wide_argc; ++i) args.push_back(narrow(wide_argv[i]));
    LocalFree(wide_argv);
    return args;
}

utf8_console::utf8_console() {
    UINT current = GetConsoleOutputCP();
    // A code page of 0 means there is no console. The old page is kept only after a successful
    // switch, so the destructor undoes nothing that was not done.
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        previous_code_page = current;
    }
}

utf8_console::~utf8_console() {
    if (previous_code_page != 0) SetConsoleOutputCP(previous_code_page);
}

// GetConsoleMode succeeds only on a console handle; _isatty would also
// take the NUL device for one.
namespace {
bool is_console(DWORD std_handle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(std_handle), &mode) != 0;
}
}  // namespace

unsigned console_process_count() {
    // Returns the number of attached processes even when the list does
    // not fit, and 0 without a console.
    DWORD ids[4];
    return static_cast<unsigned>(GetConsoleProcessList(ids, 4));
}

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

#else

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
    // Inode numbers repeat across devices, so both must match. `stat` follows symbolic links,
    // which makes a link count as its target.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::int64_t read_at(std::FILE* f, std::int64_t offset, void* buffer, std::size_t length) {
    for (;;) {
        ssize_t got = pread(fileno(f), buffer, length, static_cast<off_t>(offset));
        // A signal that arrives before any byte is read gives EINTR, and the same read is simply
        // tried again. Other failures return -1 with errno as `pread` set it.
        if (got >= 0 || errno != EINTR) return static_cast<std::int64_t>(got);
    }
}

std::int64_t file_size(std::FILE* opened) {
    struct stat st {};
    if (fstat(fileno(opened), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool stderr_is_terminal() { return isatty(fileno(stderr)) != 0; }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // The arguments are copied byte for byte, with no conversion or check that they are UTF-8.
    return std::vector<std::string>(argv, argv + argc);
}

utf8_console::utf8_console() = default;
utf8_console::~utf8_console() = default;

unsigned console_process_count() { return 0; }

bool stdin_is_terminal() { return isatty(fileno(stdin)) != 0; }

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

#endif

}  // namespace platform
