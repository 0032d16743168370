// output_guard.h: the checks a run makes before it touches any file.
//
// The input is often the user's only copy of a recording, and the output
// is opened for writing, which on most systems starts by throwing away
// what the file held. So before the first byte is lost:
//
// - the input must be something that can be read twice, from any offset
//   (a file or a disk, not a pipe, a character device or a socket), and
//   no other program may be writing it (a shared lock);
// - the output must not be the input, neither by identity (device and
//   inode, through links and other spellings) nor by content: an existing
//   outfile of the input's size whose first and last 64 KiB are the
//   input's is taken for the input reached another way (a second mount of
//   the same files, over the network or through FUSE, shows other device
//   and inode numbers). A copy of the input looks the same and is refused
//   the same way, on purpose: the two cannot be told apart;
// - the output must not be standard output or standard error, where the
//   messages would be written into the file;
// - on Windows the output must not name a device (NUL, CON, COM1.avi...),
//   which takes every byte and keeps none;
// - no other program may be reading or writing the output (an exclusive
//   lock).
//
// The order a program follows:
//
//     check_input_path(in_path)              before opening the input
//     guard_input(in_file)                   right after opening it
//     check_output_path(in_file, out_path)   before the long work; creates nothing
//     open_guarded_output(in_file, out_path) when the output is due: opens it
//                                            without truncating, checks, locks,
//                                            and only then empties it
//
// Each returns a guard_result; print_refusal turns a refusal into the
// program's own message texts. The locks last as long as the files are
// open. A file system without locks (some network mounts) is no reason to
// refuse: there is then nobody to coordinate with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/fileio.h"
#include "base/platform.h"

enum class guard_verdict {
    go,                    // nothing stands against the run
    input_not_rereadable,  // a pipe, a character device or a socket (see `kind`)
    input_in_use,          // another program holds an exclusive lock: it is writing it
    output_is_input,       // the same file, by identity or by content
    output_is_stdout,      // the same file as standard output
    output_is_stderr,      // the same file as standard error
    output_is_device,      // a device name on Windows
    output_in_use,         // another program holds a lock on it
    output_exists,         // a new file was asked for and something is there already
    cannot_create,         // the output cannot be opened or emptied (see `error`)
};

struct guard_result {
    guard_verdict verdict = guard_verdict::go;
    platform::file_kind kind = platform::file_kind::regular;  // of an input that cannot be read twice
    int error = 0;  // errno value when the output cannot be created
    bool refused() const { return verdict != guard_verdict::go; }
};

// The streams the program prints on. Either may be null.
struct console_streams {
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

// How much of each end of the files the content rule compares.
constexpr std::size_t content_probe_length = 64 * 1024;

// True for the kinds of file that cannot be read twice (a pipe or FIFO, a
// character device such as /dev/zero, a socket). Regular files and block
// devices can; so can a folder, which then fails on its first read.
bool cannot_be_read_twice(platform::file_kind kind);

// "pipe", "character device", "socket"; "file" for any other kind.
const char* kind_name(platform::file_kind kind);

// True when the last component of `path` is a name that Windows takes for
// a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 (also
// with the superscript digits 1-3), in any case, followed or not by an
// extension or a colon, with spaces before the extension ignored ("NUL",
// "nul.avi", "dir\\Com1.tar.gz", "c:aux "). Pure: it is the rule, whatever
// the system the program runs on.
bool is_windows_device_name(const std::string& path);

// The content rule: true when both open files are regular, of the same
// non-zero size, and their first and last content_probe_length bytes (all
// of them when the files are shorter) are the same. A read that fails
// counts as a difference. The files are read at offsets; each stream's
// position is left where it was. Throws std::bad_alloc.
bool looks_like_same_file(std::FILE* input, std::FILE* output);

// Before the input is opened: refuses a path that names a pipe, a
// character device or a socket (opening a FIFO would wait for a writer),
// and on Windows a device name.
guard_result check_input_path(const std::string& input_path);

// Right after the input is opened: refuses a file of a kind that cannot be
// read twice and one that another program is writing; takes the shared
// lock, which lasts until `input` is closed.
guard_result guard_input(std::FILE* input);

// Before the long work, for an early answer: refuses an output that names
// a device on Windows, that is the input (by identity, or by content when
// it exists) or standard output or standard error. Creates nothing and
// changes nothing. Throws std::bad_alloc.
guard_result check_output_path(std::FILE* input, const std::string& output_path,
                               const console_streams& console);

struct guarded_output {
    guard_result result;
    platform::file_handle file;  // open, locked, empty and at its start when not refused
    bool created = false;        // the file did not exist before
};

// Opens the output for update without truncating it (creating it when it
// does not exist), checks it again on the open file (the input by identity
// and by content, standard output and error), takes the exclusive lock,
// and only then empties it. On a refusal nothing of an existing file has
// changed, and a file that this call created is removed again (unless
// another program holds a lock on it: then it is that program's). Throws
// std::bad_alloc.
//
// With `new_file_only` the output must be a new file: where anything is
// there already it is refused as output_exists, and left as it is.
guarded_output open_guarded_output(std::FILE* input, const std::string& output_path,
                                   const console_streams& console, bool new_file_only = false);

// A program's messages for the refusals, printf formats. The input's take
// the input path (and input_not_rereadable then the kind_name); the
// output's take the output path, and cannot_create then the system's
// reason.
struct refusal_texts {
    const char* input_not_rereadable;
    const char* input_in_use;
    const char* output_is_input;
    const char* output_is_stdout;
    const char* output_is_stderr;
    const char* output_is_device;
    const char* output_in_use;
    const char* cannot_create;
    const char* output_exists = nullptr;  // for a program that asks for new files only
};

// Prints the message for a refusal on `console` (nothing for `go`).
void print_refusal(std::FILE* console, const refusal_texts& texts, const guard_result& result,
                   const std::string& input_path, const std::string& output_path);

// The checks of a run's input in their order, with its opening between
// them: check_input_path, then `open` (which returns the opened file, or
// null with errno set), guard_input and check_output_path. `opened` says
// whether `open` gave a file; where it did not, the result is `go` and the
// caller reports the failure to open in its own words.
template <typename Open>
guard_result open_checked_input(const std::string& input_path, const std::string& output_path,
                                const console_streams& console, bool& opened, Open open) {
    opened = false;
    guard_result g = check_input_path(input_path);
    if (g.refused()) return g;
    std::FILE* input = open();
    if (input == nullptr) return g;
    opened = true;
    g = guard_input(input);
    if (!g.refused()) g = check_output_path(input, output_path, console);
    return g;
}
