// platform_windows.cpp: the platform layer on Windows: wide-character file
// names, handles, console events and the console's code page.
#include "base/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <shellapi.h>

#include "base/platform_interruption.h"

namespace platform {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string utf8(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The errno of a failed read: EIO for the medium's own faults (a bad
// sector, a CRC error, a device that stopped answering) and for anything
// unknown, since only those are worth retrying piece by piece.
int read_errno(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_LOCK_VIOLATION:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
            return ENOMEM;
        default:
            return EIO;
    }
}

}  // namespace

file_handle open_file(const std::string& utf8_path, const char* mode) {
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return file_handle(_wfopen(widen(utf8_path).c_str(), wide_mode.c_str()));
}

bool seek_to(std::FILE* f, std::int64_t offset) {
    return _fseeki64(f, offset, SEEK_SET) == 0;
}

namespace {

// Where a file lives: its volume and its number there.
struct file_identity {
    ULONGLONG volume = 0;
    FILE_ID_128 id{};
};

bool identify(HANDLE h, file_identity& out) {
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        out.volume = info.VolumeSerialNumber;
        out.id = info.FileId;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION old{};
    if (!GetFileInformationByHandle(h, &old)) return false;
    out.volume = old.dwVolumeSerialNumber;
    std::uint64_t index = (static_cast<std::uint64_t>(old.nFileIndexHigh) << 32) | old.nFileIndexLow;
    std::memcpy(out.id.Identifier, &index, sizeof index);
    return true;
}

bool same_identity(HANDLE a, HANDLE b) {
    file_identity ia, ib;
    if (!identify(a, ia) || !identify(b, ib)) return false;
    // A handle that the program inherited as a standard stream may carry no
    // volume number (Wine gives 0 for one that a Unix shell redirected); the
    // file number then decides, which at worst refuses a file too many.
    bool same_volume = ia.volume == ib.volume || ia.volume == 0 || ib.volume == 0;
    return same_volume && std::memcmp(ia.id.Identifier, ib.id.Identifier, sizeof ia.id.Identifier) == 0;
}

}  // namespace

bool is_same_file(std::FILE* opened, const std::string& utf8_path) {
    HANDLE a = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened)));
    HANDLE b = CreateFileW(widen(utf8_path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (b == INVALID_HANDLE_VALUE) return false;
    bool same = same_identity(a, b);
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
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, &at)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) return 0;
        errno = read_errno(code);
        return -1;
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t file_size(std::FILE* opened) {
    struct _stati64 st {};
    if (_fstati64(_fileno(opened), &st) != 0 || (st.st_mode & _S_IFREG) == 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

namespace {

// A stream for binary update on the descriptor `fd` (none for -1), which
// it then owns; errno as the failure left it.
file_handle update_stream(int fd) {
    if (fd < 0) return file_handle();
    std::FILE* f = _wfdopen(fd, L"r+b");
    if (f == nullptr) {
        int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file_handle(f);
}

}  // namespace

file_handle open_for_update(const std::string& utf8_path, bool& created) {
    std::wstring wide = widen(utf8_path);
    created = false;
    // An existing file first, then a new one, so that `created` is only
    // true for a file this call made; the last try covers a file that
    // came or went between the two.
    const int tries[] = {_O_RDWR, _O_RDWR | _O_CREAT | _O_EXCL, _O_RDWR | _O_CREAT};
    int fd = -1;
    for (int i = 0; i < 3 && fd < 0; ++i) {
        if (_wsopen_s(&fd, wide.c_str(), tries[i] | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                      _S_IREAD | _S_IWRITE) != 0) {
            fd = -1;
            if (errno != ENOENT && errno != EEXIST) return file_handle();
        } else {
            created = i == 1;
        }
    }
    return update_stream(fd);
}

file_handle create_new_file(const std::string& utf8_path) {
    int fd = -1;
    if (_wsopen_s(&fd, widen(utf8_path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        return file_handle();
    }
    return update_stream(fd);
}

bool remove_file(const std::string& utf8_path) { return _wremove(widen(utf8_path).c_str()) == 0; }

std::int64_t tell(std::FILE* f) { return _ftelli64(f); }

file_kind kind_of_path(const std::string& utf8_path) {
    DWORD attributes = GetFileAttributesW(widen(utf8_path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return file_kind::missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::directory : file_kind::regular;
}

file_kind kind_of_file(std::FILE* opened) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened)));
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info{};
            if (GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return file_kind::directory;
            }
            return file_kind::regular;
        }
        case FILE_TYPE_CHAR:
            return file_kind::character_device;
        case FILE_TYPE_PIPE:  // sockets too
            return file_kind::pipe;
        default:
            return file_kind::other;
    }
}

bool is_same_open_file(std::FILE* a, std::FILE* b) {
    return same_identity(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(a))),
                         reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(b))));
}

lock_result lock_file(std::FILE* f, bool exclusive) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    OVERLAPPED from_start{};
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &from_start)) return lock_result::locked;
    DWORD code = GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? lock_result::held_elsewhere
                                                                     : lock_result::unsupported;
}

void prepare_standard_streams() {}
std::int64_t readable_size(std::FILE* opened) { return file_size(opened); }

// NTFS writes zeros up to bytes written past a file's end unless the file
// is marked sparse, and FAT and exFAT always do.
bool holes_cost_nothing(std::FILE*) { return false; }

bool truncate_file(std::FILE* f, std::int64_t size) {
    errno_t failed = _chsize_s(_fileno(f), size);
    if (failed != 0) errno = failed;
    return failed == 0;
}

namespace {

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    constexpr int ctrl_break_signal = 21;  // SIGBREAK of the C runtime
    constexpr int hang_up_signal = 1;      // the number SIGHUP has elsewhere
    int number = event == CTRL_C_EVENT       ? SIGINT
                 : event == CTRL_BREAK_EVENT ? ctrl_break_signal
                                             : hang_up_signal;
    // A second event goes on to the default handler, which ends the
    // program at once.
    if (!note_interruption(number)) return FALSE;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the program as soon as this handler returns: hold
        // it here while the main thread completes the file and exits.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void ignore_file_size_signal() {}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

unsigned usable_cores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int wide_argc = 0;
    LPWSTR* wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
    std::vector<std::string> args;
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

}  // namespace platform
