// platform.h: the one place that knows which operating system it runs on.
//
// Everything else in avisalvage talks to files through std::FILE* and
// UTF-8 paths. This header hides the differences that matter for large,
// oddly named files: opening a path given in UTF-8 (wide-character APIs
// on Windows), 64-bit seeks, telling whether two paths name the same file,
// the size of an open file, whether standard error is a terminal, and
// turning the command line into UTF-8 strings.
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
