/*
 * Decides, from the kinds, identities, locks and contents of files, whether a run may read its
 * input and overwrite its output. A check returns at its first refusal, so the order of its tests
 * picks the verdict the user sees. check_output_path works from a path and keeps nothing open, so
 * its answer can go stale; open_guarded_output therefore repeats the comparisons on the handle
 * that will be written through, and empties that file once they pass. No state is kept here
 * between calls: the locks belong to the caller's open streams.
 */
#include "base/output_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/console_message.h"

bool cannot_be_read_twice(platform::file_kind kind) {
    return kind == platform::file_kind::pipe || kind == platform::file_kind::character_device ||
           kind == platform::file_kind::socket;
}

const char* kind_name(platform::file_kind kind) {
    switch (kind) {
        case platform::file_kind::pipe:
            return "pipe";
        case platform::file_kind::character_device:
            return "character device";
        case platform::file_kind::socket:
            return "socket";
        default:
            return "file";
    }
}

namespace {

// Independent of the locale, unlike std::toupper, and bytes of 0x80 and above pass unchanged, so
// UTF-8 names survive it.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_windows_device_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // A drive-relative name such as "c:nul".
    if (name.size() >= 2 && name[1] == ':' && upper_ascii(name[0]) >= 'A' && upper_ascii(name[0]) <= 'Z') {
        name.erase(0, 2);
    }
    // The stem ends at the first dot or colon, not the last: "Com1.tar.gz" gives "Com1", then
    // "COM1". The drive prefix has to be gone by now, or "c:nul" would be cut down to "c".
    std::string stem = name.substr(0, name.find_first_of(".:"));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::transform(stem.begin(), stem.end(), stem.begin(), upper_ascii);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == device) return true;
    }
    if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0) return false;
    // "COM" alone leaves an empty number and "COM10" leaves two characters; both match nothing
    // below and count as ordinary names, as does "COM0".
    std::string number = stem.substr(std::min<std::size_t>(3, stem.size()));
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    // The superscript digits one to three, in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

namespace {

// Reads `length` bytes at `offset`; false when fewer were there.
bool read_exactly(std::FILE* f, std::int64_t offset, unsigned char* buffer, std::size_t length) {
    // One read may return fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. An error (-1) and the end of the file (0) both give false.
    std::size_t done = 0;
    while (done < length) {
        std::int64_t got = platform::read_at(f, offset + static_cast<std::int64_t>(done), buffer + done, length - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool looks_like_same_file(std::FILE* input, std::FILE* output) {
    std::int64_t size = platform::file_size(input);
    // An empty file has nothing to lose.
    if (size <= 0 || platform::file_size(output) != size) return false;
    auto length = static_cast<std::size_t>(std::min<std::int64_t>(size, content_probe_length));
    std::vector<unsigned char> a(length);
    std::vector<unsigned char> b(length);
    // Positional reads move the position on Windows; put it back.
    std::int64_t input_position = platform::tell(input);
    std::int64_t output_position = platform::tell(output);
    bool same = true;
    // For 100,000 bytes the probe is 65,536 long and the second offset is 34,464: the ranges
    // overlap and every byte is compared. Above 131,072 bytes the middle goes unread.
    for (std::int64_t offset : {std::int64_t{0}, size - static_cast<std::int64_t>(length)}) {
        // Once `same` is false nothing more is read, but the loop ends normally instead of
        // returning, so that both positions are still restored below.
        same = same && read_exactly(input, offset, a.data(), length) &&
               read_exactly(output, offset, b.data(), length) && a == b;
        if (offset == 0 && size <= static_cast<std::int64_t>(length)) break;  // both ends are the whole file
    }
    if (input_position >= 0) platform::seek_to(input, input_position);
    if (output_position >= 0) platform::seek_to(output, output_position);
    return same;
}

namespace {

guard_result refuse(guard_verdict verdict) {
    guard_result r;
    r.verdict = verdict;
    return r;
}

// Keeps the kind beside the verdict, because print_refusal names it in the message.
guard_result refuse_input_kind(platform::file_kind kind) {
    guard_result r = refuse(guard_verdict::input_not_rereadable);
    r.kind = kind;
    return r;
}

bool same_as(std::FILE* stream, const std::string& path) {
    return stream != nullptr && platform::is_same_file(stream, path);
}

bool same_open(std::FILE* stream, std::FILE* file) {
    return stream != nullptr && platform::is_same_open_file(stream, file);
}

}  // namespace

// A path that does not exist has the kind `missing` and passes, which leaves the failure to the
// caller's own opening. On Windows kind_of_path only tells files from folders, so there the name
// test is what catches devices.
guard_result check_input_path(const std::string& input_path) {
    if (platform::device_names_reserved && is_windows_device_name(input_path)) {
        return refuse_input_kind(platform::file_kind::character_device);
    }
    platform::file_kind kind = platform::kind_of_path(input_path);
    if (cannot_be_read_twice(kind)) return refuse_input_kind(kind);
    return {};
}

// Asks for the kind again, now of the open file: the path may have come to name something else
// since check_input_path. The lock is shared, so several runs can read one input at the same time.
guard_result guard_input(std::FILE* input) {
    platform::file_kind kind = platform::kind_of_file(input);
    if (cannot_be_read_twice(kind)) return refuse_input_kind(kind);
    if (platform::lock_file(input, false) == platform::lock_result::held_elsewhere) {
        return refuse(guard_verdict::input_in_use);
    }
    return {};
}

guard_result check_output_path(std::FILE* input, const std::string& output_path,
                               const console_streams& console) {
    if (platform::device_names_reserved && is_windows_device_name(output_path)) {
        return refuse(guard_verdict::output_is_device);
    }
    if (platform::is_same_file(input, output_path)) return refuse(guard_verdict::output_is_input);
    platform::file_kind kind = platform::kind_of_path(output_path);
    // Messages and frames can only spoil each other in a file: a device
    // such as /dev/null may well be both.
    if (kind != platform::file_kind::character_device) {
        if (same_as(console.out, output_path)) return refuse(guard_verdict::output_is_stdout);
        if (same_as(console.err, output_path)) return refuse(guard_verdict::output_is_stderr);
    }
    if (kind == platform::file_kind::regular) {
        // Mode "rb" neither creates nor truncates, and the handle closes at the end of this block
        // without having taken a lock. A file that cannot be opened for reading is passed over
        // here. Only regular files get this far, since opening a FIFO could block.
        platform::file_handle existing = platform::open_file(output_path, "rb");
        if (existing && looks_like_same_file(input, existing.get())) {
            return refuse(guard_verdict::output_is_input);
        }
    }
    return {};
}

namespace {

// What stands against writing `output`, a file just opened for update.
guard_result check_open_output(std::FILE* input, std::FILE* output, bool created,
                               const console_streams& console) {
    // Identity has to come before the lock: the input already holds a shared lock from
    // guard_input, so an exclusive lock on the same file would conflict with it and be reported as
    // output_in_use.
    if (platform::is_same_open_file(input, output)) return refuse(guard_verdict::output_is_input);
    if (platform::kind_of_file(output) != platform::file_kind::character_device) {
        if (same_open(console.out, output)) return refuse(guard_verdict::output_is_stdout);
        if (same_open(console.err, output)) return refuse(guard_verdict::output_is_stderr);
    }
    if (platform::lock_file(output, true) == platform::lock_result::held_elsewhere) {
        return refuse(guard_verdict::output_in_use);
    }
    // A file this run just made is empty, so it cannot be the input.
    if (!created && looks_like_same_file(input, output)) return refuse(guard_verdict::output_is_input);
    return {};
}

}  // namespace

guarded_output open_guarded_output(std::FILE* input, const std::string& output_path,
                                   const console_streams& console, bool new_file_only) {
    guarded_output out;
    if (platform::device_names_reserved && is_windows_device_name(output_path)) {
        out.result = refuse(guard_verdict::output_is_device);
        return out;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason; if the
    // opening fails without setting errno, EIO stands in below.
    errno = 0;
    if (new_file_only) {
        out.file = platform::create_new_file(output_path);
        out.created = static_cast<bool>(out.file);
        if (!out.file && errno == EEXIST) {
            out.result = refuse(guard_verdict::output_exists);
            return out;
        }
    } else {
        out.file = open_for_update(output_path, out.created);
    }
    if (!out.file) {
        out.result = refuse(guard_verdict::cannot_create);
        out.result.error = errno != 0 ? errno : EIO;
        return out;
    }
    out.result = check_open_output(input, out.file.get(), out.created, console);
    if (!out.result.refused()) {
        // The first step that destroys data, reached only when no check refused. Its failure
        // becomes a refusal too, and so takes the same cleanup below.
        if (int error = empty_for_writing(out.file.get()); error != 0) {
            out.result = refuse(guard_verdict::cannot_create);
            out.result.error = error;
        }
    }
    if (out.result.refused()) {
        // Closed before the removal, since Windows generally does not delete a file that is still
        // open; closing also gives up the lock.
        out.file.reset();
        // A file this run made and still held the lock on is nobody's.
        if (out.created && out.result.verdict != guard_verdict::output_in_use) {
            platform::remove_file(output_path);
        }
        // After a refusal the caller holds no file, so `created` is false even where the new file
        // was left in place for the program that has it locked.
        out.created = false;
    }
    return out;
}

void print_refusal(std::FILE* console, const refusal_texts& texts, const guard_result& result,
                   const std::string& input_path, const std::string& output_path) {
    const char* in = input_path.c_str();
    const char* out = output_path.c_str();
    switch (result.verdict) {
        case guard_verdict::go:
            return;
        case guard_verdict::input_not_rereadable:
            say(console, texts.input_not_rereadable, in, kind_name(result.kind));
            return;
        case guard_verdict::input_in_use:
            say(console, texts.input_in_use, in);
            return;
        case guard_verdict::output_is_input:
            say(console, texts.output_is_input, out);
            return;
        case guard_verdict::output_is_stdout:
            say(console, texts.output_is_stdout, out);
            return;
        case guard_verdict::output_is_stderr:
            say(console, texts.output_is_stderr, out);
            return;
        case guard_verdict::output_is_device:
            say(console, texts.output_is_device, out);
            return;
        case guard_verdict::output_in_use:
            say(console, texts.output_in_use, out);
            return;
        case guard_verdict::output_exists:
            // Null in a program that never asks for new files only; nothing is printed then.
            if (texts.output_exists != nullptr) say(console, texts.output_exists, out);
            return;
        case guard_verdict::cannot_create:
            say(console, texts.cannot_create, out, std::strerror(result.error));
            return;
    }
}
