// Faults that strike the built program while it runs, one row each: what
// it prints, its exit status, what it leaves on disk (walked by the
// structure checker: the counts match the frames present, or there is no
// file) and the infile's checksum before and after. The faults are real:
// a FUSE file system that fails reads of a chosen range, a small tmpfs,
// the file size limit, /dev/full and signals sent to the running program.
// Rows that need what this machine lacks (root for a mount, FUSE) are
// skipped, and the test says which.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "avi_check.h"
#include "base/pass_threads.h"
#include "rebuild/byte_source.h"
#include "rule_model.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
namespace fs = std::filesystem;

// FNV-1a over the file's bytes taken eight at a time (the inputs of the
// rows with signals are large), and its length.
std::uint64_t checksum(const fs::path& path) {
    bytes data = test::read_bytes(path);
    std::uint64_t h = 0xcbf29ce484222325u ^ data.size();
    data.resize((data.size() + 7) / 8 * 8, 0);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data.data() + i, 8);
        h = (h ^ word) * 0x100000001b3u;
    }
    return h;
}

// The payload of frame `i`: letters that hold no marker, 'e' + (7k + 13i)
// mod 22 for its byte k, then its number in its first 8 bytes. As 7 is
// invertible mod 22 (7 * 19 = 133), that is the pattern of 'e' + 7j mod 22
// from j = 247i mod 22 on, one copy per frame.
bytes payload(std::size_t i, std::size_t size) {
    static bytes pattern;
    if (pattern.size() < size + 22) {
        pattern.resize(size + 22);
        for (std::size_t j = 0; j < pattern.size(); ++j) pattern[j] = static_cast<unsigned char>('e' + j * 7 % 22);
    }
    auto from = pattern.begin() + static_cast<std::ptrdiff_t>(247 * i % 22);
    bytes data(from, from + static_cast<std::ptrdiff_t>(size));
    for (std::size_t k = 0; k < 8 && k < size; ++k) data[k] = static_cast<unsigned char>('e' + (i >> (3 * k)) % 8);
    return data;
}

struct input {
    bytes data;
    std::vector<std::size_t> frame_offsets;  // of each frame's data
    std::vector<bytes> frames;
};

input make_input(std::size_t frames, std::size_t size) {
    input in;
    in.data = test::text("RIFF-broken-header");
    for (std::size_t i = 0; i < frames; ++i) {
        in.frames.push_back(payload(i, size - i % 7));
        in.frame_offsets.push_back(in.data.size() + 8);
        test::append(in.data, test::frame_chunk("00dc", in.frames.back()));
    }
    return in;
}

// The frames the rules take from `data`, for the expected output.
std::vector<bytes> rescued_frames(const bytes& data) {
    std::vector<bytes> out;
    for (const auto& f : rule_model::model(data).frames) out.push_back(rule_model::frame_data(data, f));
    return out;
}

enum class left_on_disk {
    no_file,
    exact,   // exactly `frames`
    prefix,  // the first of `frames`, at least one
    device,  // the outfile is a device: nothing to walk
};

// What a row expects, filled in by the row as it runs.
struct expectation {
    std::string message;
    int status = 0;
    left_on_disk disk = left_on_disk::no_file;
    std::vector<bytes> frames;
    std::int64_t max_size = -1;  // of the outfile, -1 for any
};

struct observed {
    int status = -1;
    std::string out;
    fs::path infile;
    fs::path outfile;
    std::uint64_t before = 0;  // the infile's checksum before the run
};

// A large input, made once for the rows with signals: with 960 frames of
// about 100 KB (96 MB), the program is still at work when the signal comes.
const input& large_input() {
    static const input in = make_input(960, 100000);
    return in;
}
std::int64_t large_frames() { return static_cast<std::int64_t>(large_input().frames.size()); }
std::int64_t large_size() { return static_cast<std::int64_t>(large_input().data.size()); }

bool is_root() { return geteuid() == 0; }

// The two mounts of the fault file system, when the fixture made them.
bool fuse_mounted() { return fs::exists(fs::path(FUSE_MOUNT) / ".mounted"); }

struct row {
    const char* name;
    const char* needs;  // what it takes beyond an ordinary user's process, or ""
    bool (*available)();
    std::function<observed(const test::temp_dir&, expectation&)> run;
};

std::string found_and_making(std::int64_t markers) {
    return test::found_text(markers) + "Making a new avi...\n";
}

std::string skipped_text(std::int64_t bytes, const std::string& infile, std::int64_t first) {
    return "Skipped " + std::to_string(bytes) + " unreadable bytes of infile " + infile + ", the first at offset " +
           std::to_string(first) + ": " + std::strerror(EIO) + "\n";
}

// The input with every 4 KiB unit that holds a byte of [begin, end) read
// as zeros, as the program reads it.
bytes with_units_lost(bytes data, std::size_t begin, std::size_t end) {
    std::size_t from = begin / 4096 * 4096;
    std::size_t to = std::min(data.size(), (end + 4095) / 4096 * 4096);
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return data;
}

// A directory of its own in the fault file system's backing directory.
struct fuse_dir {
    std::string name;
    fuse_dir() : name("run-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)) {
        fs::create_directories(backing());
    }
    ~fuse_dir() {
        std::error_code ignored;
        fs::remove_all(backing(), ignored);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path backing() const { return fs::path(FUSE_BACKING) / name; }
    fs::path mounted() const { return fs::path(FUSE_MOUNT) / name; }
    void fail(const std::string& file, std::size_t offset, std::size_t length) const {
        std::ofstream(backing() / ".faults") << file << " " << offset << " " << length << "\n";
    }
};

// Runs the program on `in` written into the fault file system with the
// bytes [bad, bad + length) unreadable.
observed run_on_bad_spot(const test::temp_dir& dir, expectation& e, const input& in, std::size_t bad,
                         std::size_t length) {
    static std::vector<std::unique_ptr<fuse_dir>> kept;  // until the program's end: the row checks the file after
    kept.push_back(std::make_unique<fuse_dir>());
    const fuse_dir& place = *kept.back();
    test::write_bytes(place.backing() / "in.avi", in.data);
    place.fail("in.avi", bad, length);
    observed o;
    o.infile = place.backing() / "in.avi";
    o.outfile = dir.path / "out.avi";
    o.before = checksum(o.infile);
    const std::string infile = (place.mounted() / "in.avi").string();
    test::run_result r = test::run_tool(dir, {infile, "out.avi"});
    o.status = r.status;
    o.out = r.out;

    const bytes seen = with_units_lost(in.data, bad, bad + length);
    rule_model::run model = rule_model::model(seen);
    const std::size_t lost_from = bad / 4096 * 4096;
    const std::size_t lost_to = std::min(in.data.size(), (bad + length + 4095) / 4096 * 4096);
    std::string end = skipped_text(static_cast<std::int64_t>(lost_to - lost_from), infile,
                                   static_cast<std::int64_t>(lost_from));
    if (model.counted < 201) {
        e.message = test::found_text(model.counted) + test::not_enough_text(model.counted) + end;
        e.disk = left_on_disk::no_file;
    } else {
        e.message = found_and_making(model.counted) + model.rejections + end;
        e.disk = left_on_disk::exact;
        e.frames = rescued_frames(seen);
        // Every frame that lies wholly in readable bytes is there.
        std::size_t outside = 0;
        for (std::size_t i = 0; i < in.frames.size(); ++i) {
            std::size_t begin = in.frame_offsets[i] - 8;
            std::size_t finish = in.frame_offsets[i] + in.frames[i].size();
            if (finish <= lost_from || begin >= lost_to) {
                ++outside;
                EXPECT_NE(std::find(e.frames.begin(), e.frames.end(), in.frames[i]), e.frames.end()) << "frame " << i;
            }
        }
        EXPECT_GE(e.frames.size(), outside);
    }
    e.status = 1;
    return o;
}

// A run that is sent `signal_number` while its reads are in [from, to).
observed run_interrupted(const test::temp_dir& dir, std::int64_t from, std::int64_t to, int signal_number) {
    test::write_bytes(dir.path / "in.avi", large_input().data);
    observed o;
    o.infile = dir.path / "in.avi";
    o.outfile = dir.path / "out.avi";
    o.before = checksum(o.infile);
    test::started_tool run(dir, {"in.avi", "out.avi"});
    bool caught = test::interrupt_between(run, from, to, signal_number);
    test::run_result done = run.finish();
    EXPECT_TRUE(caught) << "the run was not caught between " << from << " and " << to << " bytes read";
    o.status = done.status;
    o.out = done.out;
    return o;
}

const std::vector<row>& fault_rows() {
    static const std::vector<row> rows = {
        {"unreadable range in the middle of the input", "FUSE", fuse_mounted,
         [](const test::temp_dir& dir, expectation& e) {
             // 600 frames of about 3000 bytes; 20000 bad bytes from 700000.
             static const input in = make_input(600, 3000);
             return run_on_bad_spot(dir, e, in, 700000, 20000);
         }},
        {"unreadable first bytes and later frames, too few markers left", "FUSE", fuse_mounted,
         [](const test::temp_dir& dir, expectation& e) {
             static const input in = make_input(220, 3000);
             return run_on_bad_spot(dir, e, in, 0, 100000);
         }},
        {"full disk: a tmpfs of 1 MiB", "root", is_root,
         [](const test::temp_dir& dir, expectation& e) {
             static const input in = make_input(1000, 3000);
             fs::create_directory(dir.path / "small");
             std::string small = (dir.path / "small").string();
             observed o;
             if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
                 ADD_FAILURE() << "mounting a tmpfs as root: " << std::strerror(errno);
                 return o;
             }
             test::write_bytes(dir.path / "in.avi", in.data);
             o.infile = dir.path / "in.avi";
             o.outfile = dir.path / "small/out.avi";
             o.before = checksum(o.infile);
             test::run_result r = test::run_command(dir, test::shell_quote(test::tested_program().bin) +
                                                             " in.avi small/out.avi");
             o.status = r.status;
             o.out = r.out;
             // Keep what the tmpfs holds for the checks, then unmount it.
             bytes left = test::read_bytes(o.outfile);
             umount(small.c_str());
             o.outfile = dir.path / "out-from-tmpfs.avi";
             if (!left.empty()) test::write_bytes(o.outfile, left);
             e.message = found_and_making(1000) + "Could not write outfile small/out.avi: " + std::strerror(ENOSPC) + "\n";
             e.status = 1;
             e.disk = left_on_disk::prefix;
             e.frames = in.frames;
             e.max_size = 1 << 20;
             return o;
         }},
        {"file size limit: ulimit -f 1000 (512000 bytes)", "", [] { return true; },
         [](const test::temp_dir& dir, expectation& e) {
             static const input in = make_input(400, 3000);
             test::write_bytes(dir.path / "in.avi", in.data);
             observed o;
             o.infile = dir.path / "in.avi";
             o.outfile = dir.path / "out.avi";
             o.before = checksum(o.infile);
             test::run_result r = test::run_command(
                 dir, "ulimit -f 1000 && " + test::shell_quote(test::tested_program().bin) + " in.avi out.avi");
             o.status = r.status;
             o.out = r.out;
             e.message = found_and_making(400) + "Could not write outfile out.avi: " + std::strerror(EFBIG) + "\n";
             e.status = 1;
             e.disk = left_on_disk::prefix;
             e.frames = in.frames;
             e.max_size = 512000;
             return o;
         }},
        {"full disk: /dev/full", "", [] { return fs::exists("/dev/full"); },
         [](const test::temp_dir& dir, expectation& e) {
             static const input in = make_input(300, 500);
             test::write_bytes(dir.path / "in.avi", in.data);
             observed o;
             o.infile = dir.path / "in.avi";
             o.outfile = "/dev/full";
             o.before = checksum(o.infile);
             test::run_result r = test::run_tool(dir, {"in.avi", "/dev/full"});
             o.status = r.status;
             o.out = r.out;
             e.message = found_and_making(300) + "Could not write outfile /dev/full: " + std::strerror(ENOSPC) + "\n";
             e.status = 1;
             e.disk = left_on_disk::device;
             return o;
         }},
        {"SIGINT while rebuilding", "", [] { return true; },
         [](const test::temp_dir& dir, expectation& e) {
             observed o = run_interrupted(dir, large_size() + (16 << 20), 2 * large_size() - (32 << 20), SIGINT);
             // The marker it names is the first one whose frame is missing.
             std::int64_t marker = -1;
             std::size_t at = o.out.find("Interrupted at marker ");
             if (at != std::string::npos) marker = std::stoll(o.out.substr(at + 22));
             EXPECT_GT(marker, 0);
             EXPECT_LT(marker, large_frames());
             e.message = found_and_making(large_frames()) + "Interrupted at marker " + std::to_string(marker) +
                         "; later frames were not written.\n";
             e.status = 130;
             e.disk = left_on_disk::exact;
             e.frames.assign(large_input().frames.begin(), large_input().frames.begin() + std::max<std::int64_t>(marker, 0));
             return o;
         }},
        {"SIGTERM while rebuilding", "", [] { return true; },
         [](const test::temp_dir& dir, expectation& e) {
             observed o = run_interrupted(dir, large_size() + (48 << 20), 2 * large_size() - (8 << 20), SIGTERM);
             std::int64_t marker = -1;
             std::size_t at = o.out.find("Interrupted at marker ");
             if (at != std::string::npos) marker = std::stoll(o.out.substr(at + 22));
             EXPECT_GT(marker, 0);
             e.message = found_and_making(large_frames()) + "Interrupted at marker " + std::to_string(marker) +
                         "; later frames were not written.\n";
             e.status = 143;
             e.disk = left_on_disk::exact;
             e.frames.assign(large_input().frames.begin(), large_input().frames.begin() + std::max<std::int64_t>(marker, 0));
             return o;
         }},
        {"SIGHUP while counting", "", [] { return true; },
         [](const test::temp_dir& dir, expectation& e) {
             observed o = run_interrupted(dir, 8 << 20, large_size() - (16 << 20), SIGHUP);
             e.message = "Interrupted while counting the markers; nothing was written.\n";
             e.status = 129;
             e.disk = left_on_disk::no_file;
             return o;
         }},
    };
    return rows;
}

TEST(RunFaults, EachFaultLeavesASoundFileOrNoneAndTheInfileAsItWas) {
    std::string skipped;
    for (const row& r : fault_rows()) {
        if (!r.available()) {
            skipped += std::string("\n  ") + r.name + " (needs " + r.needs + ")";
            continue;
        }
        SCOPED_TRACE(r.name);
        test::temp_dir dir;
        expectation e;
        observed o = r.run(dir, e);
        if (o.infile.empty()) continue;  // the row could not set its fault up, and said so
        EXPECT_EQ(o.out, e.message);
        EXPECT_EQ(o.status, e.status);
        switch (e.disk) {
            case left_on_disk::no_file:
                EXPECT_FALSE(fs::exists(o.outfile));
                break;
            case left_on_disk::device:
                break;
            case left_on_disk::exact:
            case left_on_disk::prefix: {
                bytes file = test::read_bytes(o.outfile);
                avi_check::report check = avi_check::check_avi(file);
                ASSERT_TRUE(check.ok()) << check.describe();
                if (e.disk == left_on_disk::exact) {
                    ASSERT_EQ(check.frames.size(), e.frames.size());
                } else {
                    ASSERT_GE(check.frames.size(), 1u);
                    ASSERT_LE(check.frames.size(), e.frames.size());
                }
                for (std::size_t i = 0; i < check.frames.size(); ++i) {
                    ASSERT_EQ(avi_check::frame_bytes(file, check.frames[i]), test::padded(e.frames[i])) << "frame " << i;
                }
                if (e.max_size >= 0) {
                    EXPECT_LE(static_cast<std::int64_t>(file.size()), e.max_size);
                }
                break;
            }
        }
        // Read again after the run: the program never wrote to it.
        EXPECT_EQ(checksum(o.infile), o.before);
    }
    if (!skipped.empty()) GTEST_SKIP() << "rows skipped on this machine:" << skipped;
}

// ---- avirebuild.

test::program rebuild_program() { return {test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN), ""}; }

// Runs avirebuild on the stored `in` as `infile`, stopped once it has read
// `stop_at` bytes (in its copy, past the first pass) for `meanwhile` to
// change the input, and let go on; without `meanwhile` it runs straight.
test::run_result run_rebuild_with(const test::temp_dir& dir, const std::string& infile, std::int64_t stop_at,
                                  const std::function<void()>& meanwhile, bool& caught) {
    test::started_tool run(dir, {infile, "out.avi"}, rebuild_program(), true);
    caught = true;
    if (meanwhile) {
        caught = run.wait_for_reads(stop_at);
        kill(run.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        meanwhile();
        kill(run.pid, SIGCONT);
    }
    return run.finish();
}

// The faults that strike avirebuild while it runs, and what its summary,
// its status and the file it leaves say of them: a frame whose sectors
// cannot be read is counted as unreadable and not written as zeros; an
// input that shrinks or grows under the run ends it with status 1 and a
// message, the chunks past a new end counted as lost to it.
TEST(RebuildRunFaults, UnreadableFramesAndAnInputThatChangesAreCountedAsSuch) {
    // 300 frames of about 10000 bytes behind a broken header, so that a
    // failing 4 KiB unit inside one touches no other; what the program
    // prints on both streams, in the order printed.
    static const input small = make_input(300, 10000);
    struct row {
        const char* name;
        bool (*available)();
        std::function<test::run_result(const test::temp_dir&, bool&)> run;
        int status;
        std::vector<std::string> says;  // what it prints
        std::size_t frames;       // in the output, all of them the input's own bytes
        std::vector<std::size_t> missing;  // the frames of the input not in the output
    };
    const std::vector<row> rows = {
        {"a frame whose sectors cannot be read", fuse_mounted,
         [](const test::temp_dir& dir, bool& caught) {
             static std::vector<std::unique_ptr<fuse_dir>> kept;
             kept.push_back(std::make_unique<fuse_dir>());
             const fuse_dir& place = *kept.back();
             test::write_bytes(place.backing() / "in.avi", small.data);
             // 100 bytes in the middle of frame 150's payload: its 4 KiB unit
             // reads as zeros.
             place.fail("in.avi", small.frame_offsets[150] + 5000, 100);
             return run_rebuild_with(dir, (place.mounted() / "in.avi").string(), 0, {}, caught);
         },
         1, {"avirebuild: skipped 4096 unreadable bytes of "}, 0, {150}},
        {"the input shrinks while it is copied", [] { return true; },
         [](const test::temp_dir& dir, bool& caught) {
             test::write_bytes(dir.path / "in.avi", large_input().data);
             return run_rebuild_with(dir, "in.avi", 24 << 20,
                                     [&dir] { fs::resize_file(dir.path / "in.avi", large_input().data.size() / 2); },
                                     caught);
         },
         1, {"avirebuild: in.avi shrank from " + std::to_string(large_size()) + " to " + std::to_string(large_size() / 2) +
                 " bytes while it was read: another program changed it, and the chunks past its new end are not in "
                 "the output\n"},
         0, {}},
        {"the input grows while it is copied", [] { return true; },
         [](const test::temp_dir& dir, bool& caught) {
             test::write_bytes(dir.path / "in.avi", large_input().data);
             return run_rebuild_with(dir, "in.avi", 24 << 20,
                                     [&dir] {
                                         std::ofstream(dir.path / "in.avi", std::ios::app | std::ios::binary)
                                             << std::string(1 << 20, 'x');
                                     },
                                     caught);
         },
         1, {"Wrote out.avi: 960 video frames, 0 skipped.",
             "avirebuild: in.avi grew from " + std::to_string(large_size()) + " to " +
                 std::to_string(large_size() + (1 << 20)) +
                 " bytes while it was read: another program is still writing it, and the output holds only what was "
                 "there at the start\n"},
         960, {}},
    };
    std::string skipped;
    for (const row& r : rows) {
        if (!r.available()) {
            skipped += std::string("\n  ") + r.name + " (needs FUSE)";
            continue;
        }
        SCOPED_TRACE(r.name);
        test::temp_dir dir;
        bool caught = false;
        const test::run_result got = r.run(dir, caught);
        ASSERT_TRUE(caught) << "the run was not stopped while it copied";
        EXPECT_EQ(got.status, r.status) << got.out;
        for (const std::string& text : r.says) EXPECT_NE(got.out.find(text), std::string::npos) << text << " in\n" << got.out;
        const bytes file = test::read_bytes(dir.path / "out.avi");
        const avi_check::report check = avi_check::check_avi(file, avi_check::layout::any);
        ASSERT_TRUE(check.ok()) << check.describe();
        const input& in = r.frames == 960 || std::string(r.name).find("shrinks") != std::string::npos ? large_input()
                                                                                                        : small;
        // Every frame written is one of the input's, byte for byte, in order:
        // none is a frame of zeros read in place of lost sectors.
        std::size_t next = 0;
        std::vector<std::size_t> absent;
        for (const auto& f : check.frames) {
            const bytes got_frame = avi_check::frame_bytes(file, f);
            while (next < in.frames.size() && in.frames[next] != got_frame) absent.push_back(next++);
            ASSERT_LT(next, in.frames.size()) << "a frame that is none of the input's";
            ++next;
        }
        while (next < in.frames.size()) absent.push_back(next++);
        if (r.frames > 0) {
            EXPECT_EQ(check.frames.size(), r.frames);
        }
        if (!r.missing.empty()) {
            EXPECT_EQ(absent, r.missing);
            // The summary counts it as unreadable, not as 0 skipped.
            EXPECT_NE(got.out.find("1 skipped: 1 unreadable"), std::string::npos) << got.out;
        }
        if (std::string(r.name).find("shrinks") != std::string::npos) {
            // The frames past the new end are missing, and counted so.
            const std::size_t lost = absent.size();
            EXPECT_GT(lost, 400u);
            EXPECT_NE(got.out.find(std::to_string(lost) + " lost as the input shrank"), std::string::npos) << got.out;
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "rows skipped on this machine:" << skipped;
}

TEST(FuseHarness, PresentsTheSameFilesUnderTwoMountsAndFailsTheChosenRange) {
    if (!fuse_mounted()) GTEST_SKIP() << "the fault file system is not mounted (see the fuse_mount test's output)";
    fuse_dir place;
    const bytes data = test::random_bytes(100000, 12);
    test::write_bytes(place.backing() / "f.bin", data);
    const fs::path second = fs::path(FUSE_SECOND_MOUNT) / place.name / "f.bin";
    struct stat a {}, b {}, c {};
    ASSERT_EQ(stat((place.backing() / "f.bin").c_str(), &a), 0);
    ASSERT_EQ(stat((place.mounted() / "f.bin").c_str(), &b), 0);
    ASSERT_EQ(stat(second.c_str(), &c), 0);
    // Three names of one file that no device and inode check can match.
    EXPECT_NE(a.st_dev, b.st_dev);
    EXPECT_NE(b.st_dev, c.st_dev);
    EXPECT_EQ(test::read_bytes(place.mounted() / "f.bin"), data);
    EXPECT_EQ(test::read_bytes(second), data);
    // A write through one mount shows in the others.
    test::write_bytes(second, test::text("changed"));
    EXPECT_EQ(test::read_bytes(place.backing() / "f.bin"), test::text("changed"));
    test::write_bytes(place.backing() / "f.bin", data);

    place.fail("f.bin", 50000, 10);
    int fd = open((place.mounted() / "f.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char buf[4096];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 40960), 4096);
    errno = 0;
    EXPECT_EQ(pread(fd, buf, sizeof buf, 49152), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pread(fd, buf, 10, 50010), 10);
    close(fd);
}

TEST(FuseHarness, AnUnreadableUnitCountsOnceHoweverOftenAndByWhomeverItIsRead) {
    // avirebuild's byte source reads a failing 4 KiB unit in both passes,
    // through its window, its peek block and, reading ahead, a thread's
    // blocks: the unit is told once, at its offset, whichever way.
    if (!fuse_mounted()) GTEST_SKIP() << "the fault file system is not mounted (see the fuse_mount test's output)";
    fuse_dir place;
    const bytes data = test::random_bytes(3000000, 14);
    test::write_bytes(place.backing() / "f.bin", data);
    place.fail("f.bin", 1000000, 100);
    const std::int64_t unit = 1000000 / 4096 * 4096;
    pass_tuning ahead_tuning;
    ahead_tuning.threads = 3;
    ahead_tuning.block_size = 16384;
    for (const pass_tuning& tuning : {pass_tuning{}, ahead_tuning}) {
        SCOPED_TRACE(tuning.threads);
        byte_source s = open_byte_source(place.mounted() / "f.bin", 65536);
        ASSERT_EQ(s.error, 0);
        for (int pass = 0; pass < 2; ++pass) {
            reading_ahead ahead(s, tuning);
            for (std::int64_t at = 0; at < s.size;) {
                byte_span span = bytes_at(s, at, 30000);
                ASSERT_GT(span.length, 0u);
                at += static_cast<std::int64_t>(std::min<std::size_t>(span.length, 40000));
            }
        }
        unsigned char look[16];
        EXPECT_EQ(copy_bytes(s, 1000050, look, sizeof look), sizeof look);
        EXPECT_TRUE(bytes_equal(s, 1000050, bytes(16, 0).data(), 16));
        EXPECT_EQ(s.damage.skipped_bytes, 4096);
        EXPECT_EQ(s.damage.first_offset, unit);
        EXPECT_EQ(s.damage.first_errno, EIO);
        EXPECT_TRUE(reads_lost(s, 1000000, 1));
        EXPECT_FALSE(reads_lost(s, unit - 4096, 4096));
        EXPECT_FALSE(reads_lost(s, unit + 4096, 4096));
        EXPECT_EQ(s.error, 0);
    }
}

}  // namespace

// A second mount of the same files shows other device and inode numbers,
// so only the content rule can tell that the outfile is the infile.
TEST(FuseHarness, AnOutfileThatIsTheInfileThroughASecondMountIsRefused) {
    if (!fuse_mounted()) GTEST_SKIP() << "the fault file system is not mounted (see the fuse_mount test's output)";
    fuse_dir place;
    const input in = make_input(300, 3000);
    test::write_bytes(place.backing() / "in.avi", in.data);
    const std::uint64_t before = checksum(place.backing() / "in.avi");
    const fs::path second = fs::path(FUSE_SECOND_MOUNT) / place.name / "in.avi";
    test::temp_dir dir;
    test::run_result r = test::run_tool(dir, {(place.mounted() / "in.avi").string(), second.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Outfile " + second.string() + " is the infile; nothing was written.\n");
    EXPECT_EQ(checksum(place.backing() / "in.avi"), before);
    EXPECT_EQ(fs::file_size(place.backing() / "in.avi"), in.data.size());
}
