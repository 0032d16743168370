// platform.h: the one place that knows which operating system it runs on.
//
// Everything else in avisalvage talks to files through std::FILE* and
// UTF-8 paths. This header hides the differences that matter for large,
// oddly named files: opening a path given in UTF-8 (wide-character APIs
// on Windows), 64-bit seeks, telling whether two paths name the same file,
// the size and kind of an open file, advisory locks, cutting a file back,
// whether standard error is a terminal, turning the command line into UTF-8
// strings, and the signals (console events on Windows) that ask a run to
// stop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// An open C stream that closes itself.
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Opens a file whose name is UTF-8 text; mode as for fopen ("rb", "wb+").
// Returns an empty handle and leaves errno set on failure.
file_handle open_file(const std::string& utf8_path, const char* mode);

// Absolute 64-bit seek; true on success.
bool seek_to(std::FILE* f, std::int64_t offset);

// True when `path` names the very file that `opened` has open, also
// through a symbolic link, a hard link or another spelling of the path.
// A path that does not exist names no open file.
bool is_same_file(std::FILE* opened, const std::string& utf8_path);

// Reads up to `length` bytes at `offset`, whatever the stream's position
// (pread; on Windows ReadFile at an offset, which also moves the handle's
// position, so do not mix it with the stream's own reads there). Returns
// the bytes read, 0 at the end of the file, or -1 with errno set.
std::int64_t read_at(std::FILE* f, std::int64_t offset, void* buffer, std::size_t length);

// The size in bytes of the open file, or -1 when it has none (a pipe).
std::int64_t file_size(std::FILE* opened);

// The processors this process may run on: those of its affinity mask where
// the system has one (so a program started with `taskset -c 0,1` counts
// 2), else the hardware's count; at least 1.
unsigned usable_cores();

// Opens `utf8_path` for binary update without truncating it, creating it
// when it does not exist; `created` tells whether this call made it (false
// also when another program made it at the same moment). Returns an empty
// handle and leaves errno set on failure.
file_handle open_for_update(const std::string& utf8_path, bool& created);

// Creates `utf8_path` as a new file and opens it for binary update; fails
// with errno EEXIST when anything is there already (also a symbolic link),
// so that no file is ever replaced. Returns an empty handle and leaves
// errno set on failure.
file_handle create_new_file(const std::string& utf8_path);

// Removes the file; true on success.
bool remove_file(const std::string& utf8_path);

// The stream's position in its file, or -1.
std::int64_t tell(std::FILE* f);

// What a path or an open file is. A regular file and a block device can be
// read twice, from any offset; a pipe (also a FIFO), a character device and
// a socket cannot.
enum class file_kind { missing, regular, directory, block_device, character_device, pipe, socket, other };

// The kind of the file that `utf8_path` names, following symbolic links,
// without opening it (opening a FIFO waits for a writer): `missing` when it
// cannot be looked at. On Windows this tells only files from folders.
file_kind kind_of_path(const std::string& utf8_path);
// The kind of the open file.
file_kind kind_of_file(std::FILE* opened);

// True when the two open streams are the very same file (the same device
// and inode, or on Windows the same volume and file index).
bool is_same_open_file(std::FILE* a, std::FILE* b);

// A non-blocking advisory lock on the whole file, shared or exclusive,
// held until the file is closed (flock on POSIX, LockFileEx on Windows).
enum class lock_result {
    locked,
    held_elsewhere,  // another open of the file holds a lock that conflicts
    unsupported,     // the file system (or the kind of file) has no locks
};
lock_result lock_file(std::FILE* f, bool exclusive);

// Windows takes CON, PRN, AUX, NUL, COM1-9, LPT1-9 (with any extension, in
// any folder) for devices, not files. The characters that end a folder's
// name in a path: on Windows also a backslash, and the colon of a drive.
#ifdef _WIN32
constexpr bool device_names_reserved = true;
constexpr char path_separators[] = "/\\:";
#else
constexpr bool device_names_reserved = false;
constexpr char path_separators[] = "/";
#endif

// Makes the standard streams safe to write to whatever the program was
// started with: a write to a closed or broken pipe fails with EPIPE in
// place of killing the process (SIGPIPE ignored), and a standard stream
// that was closed at the start is opened on the null device, so that no
// file the program opens takes its descriptor and receives its messages.
// Nothing to do on Windows.
void prepare_standard_streams();
// How far positional reads of the open file reach: a regular file's size,
// a block device's capacity, -1 for anything else. Asked only when a read
// fails, to tell a bad spot inside the input from a read past its end.
std::int64_t readable_size(std::FILE* opened);

// Cuts the open file back (or extends it with zeros) to `size` bytes;
// true on success, else errno says why. Flush the stream first.
bool truncate_file(std::FILE* f, std::int64_t size);

// Whether bytes written far past the end of the open file leave a hole
// before them that costs no write (a sparse file), where other file
// systems (FAT, exFAT, NTFS without a sparse mark) write zeros there
// first: true on the usual Linux file systems that are known to, false
// wherever it is not known.
bool holes_cost_nothing(std::FILE* f);

// Interruption. After install_interrupt_handlers, SIGINT, SIGTERM and
// SIGHUP (on Windows: Ctrl-C, Ctrl-Break and closing the console, logging
// off or shutting down) no longer end the program: the first one is only
// noted, and interrupt_signal() returns its number from then on (0 before;
// 2 for Ctrl-C on Windows as elsewhere, 21 for Ctrl-Break, 1 for the
// console's closing). The work polls it at block and frame boundaries,
// completes what it has written and exits with 128 + that number. A second
// signal ends the program at once. When the console is closed Windows ends
// the program a few seconds after the event in any case.
void install_interrupt_handlers();
int interrupt_signal();

// Keeps a write past the file size limit (ulimit -f) from killing the
// program with SIGXFSZ: the write fails with EFBIG instead and is reported
// like any other failed write. Nothing to do on Windows.
void ignore_file_size_signal();

// True when standard error goes to an interactive terminal.
bool stderr_is_terminal();

// The program's arguments as UTF-8 text (on Windows taken from the wide
// command line, so that any file name survives).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Switches the console to UTF-8 output for as long as it lives and then
// puts back the code page it found: on Windows the code page belongs to
// the console, not to the program, and would outlast it in the user's
// shell. Nothing to do outside Windows.
struct utf8_console {
    unsigned previous_code_page = 0;  // 0 when there is no console to restore
    utf8_console();
    ~utf8_console();
    utf8_console(const utf8_console&) = delete;
    utf8_console& operator=(const utf8_console&) = delete;
};

// For a program that may have been started from Explorer, with a console
// window of its own that closes when it ends: how many processes share
// its console (on Windows; 0 when it has none, and always 0 elsewhere,
// where a terminal outlives the programs run in it), and whether standard
// input and output are that console or a terminal rather than a file, a
// pipe or the null device.
unsigned console_process_count();
bool stdin_is_terminal();
bool stdout_is_terminal();

}  // namespace platform
