// Installs the build into a scratch prefix with cmake --install, as a user
// or a package build does, and checks what lands where and that the
// installed program works.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_support.h"
#include "tool_runner.h"

namespace {

namespace fs = test::fs;
using test::bytes;
using test::run_result;
using test::shell_quote;

// A fresh prefix for one test (tests may run at the same time), filled by
// cmake --install.
fs::path install_into(const std::string& name) {
    // Each test must pass a name of its own, since the directory is emptied first and a shared
    // name would let two tests delete each other's files. Emptying it also keeps a file from an
    // earlier run from passing as installed.
    fs::path prefix = fs::path(AVISALVAGE_INSTALL_SCRATCH) / name;
    fs::remove_all(prefix);
    fs::create_directories(prefix);
    test::temp_dir dir;
    run_result r = test::run_command(dir, shell_quote(CMAKE_COMMAND) + " --install " +
                                              shell_quote(AVISALVAGE_BUILD_DIR) + " --prefix " +
                                              shell_quote(prefix.string()));
    // An EXPECT, so the prefix is returned even when the install failed, and the caller's own
    // checks then fail too.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return prefix;
}

std::string text_of(const fs::path& path) {
    bytes b = test::read_bytes(path);
    return std::string(b.begin(), b.end());
}

TEST(Install, PutsTheProgramItsPageAndTheDocumentsInPlace) {
    fs::path prefix = install_into("layout");
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        // Directories are left out, so an empty one goes unnoticed. generic_string gives forward
        // slashes, as in the expected names.
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix).generic_string());
    }
    const std::set<std::string> expected = {
        "bin/avisalvage",
        "bin/avirebuild",
        "share/man/man1/avisalvage.1",
        "share/man/man1/avirebuild.1",
        "share/doc/avisalvage/README.md",
        "share/doc/avisalvage/LICENSE",
        "share/doc/avisalvage/copyright",
    };
    // Compares whole sets: a file too many fails the test just as a missing one does, so a new
    // install rule needs its entry above.
    EXPECT_EQ(files, expected);

    for (const char* program : {"bin/avisalvage", "bin/avirebuild"}) {
        auto perms = fs::status(prefix / program).permissions();
        EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << program;
    }
    const fs::path source = AVISALVAGE_SOURCE_DIR;
    for (const char* doc : {"README.md", "LICENSE"}) {
        EXPECT_EQ(test::read_bytes(prefix / "share/doc/avisalvage" / doc), test::read_bytes(source / doc)) << doc;
    }
    std::string copyright = text_of(prefix / "share/doc/avisalvage/copyright");
    EXPECT_NE(copyright.find("License: MIT"), std::string::npos);
    // The whole LICENSE text must appear in one piece, line breaks included.
    EXPECT_NE(copyright.find(text_of(source / "LICENSE")), std::string::npos);

    // The page is the configured one: the version in its title line, no
    // placeholder left.
    for (std::string program : {"avisalvage", "avirebuild"}) {
        std::string page = text_of(prefix / ("share/man/man1/" + program + ".1"));
        std::string title = program;
        // Works only for the letters a to z, which is all these two names hold: 'v' is 118 - 97 +
        // 65 = 86, 'V'. A digit or hyphen in a name would come out as another character.
        for (char& c : title) c = static_cast<char>(c - 'a' + 'A');
        EXPECT_NE(page.find(".TH " + title + " 1 "), std::string::npos) << program;
        EXPECT_NE(page.find("\"" + program + " " AVISALVAGE_VERSION "\""), std::string::npos) << program;
        // Any `@` at all fails, so the page's own text can't use one either.
        EXPECT_EQ(page.find('@'), std::string::npos) << program;
    }
}

TEST(Install, TheInstalledProgramRescuesAFile) {
    fs::path prefix = install_into("run");
    std::vector<std::size_t> sizes;
    // Gives sizes from 1 to 900, odd and even, with no two alike: 1, 38, 75 and so on, and 26 at i
    // = 25, where 925 % 900 = 25.
    for (std::size_t i = 0; i < 230; ++i) sizes.push_back(1 + i * 37 % 900);
    bytes input = test::input_with_frames(sizes, 5);
    std::vector<bytes> frames;
    std::size_t pos = 18;  // behind the filler header
    for (std::size_t s : sizes) {
        // Each frame is 8 bytes of head and then its payload, with no padding after odd sizes. The
        // first, of 1 byte, has its payload at 26, and the next head starts at 27.
        frames.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + 8 + s));
        pos += 8 + s;
    }
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.avi", input);
    test::program installed{(prefix / "bin/avisalvage").string(), ""};
    run_result got = test::run_tool(dir, {"in.avi", "out.avi"}, installed);
    EXPECT_EQ(got.out, "Found 230 avi frame markers.\nMaking a new avi...\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(test::read_bytes(dir.path / "out.avi"), test::expected_avi(frames));

    // The second program rebuilds the rescued file: the same frames.
    test::program rebuild{(prefix / "bin/avirebuild").string(), ""};
    run_result again = test::run_command(dir, test::shell_quote(rebuild.bin) + " -q out.avi again.avi");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    // rfind from position 0 can match only at the very start, so the summary must begin with this
    // line but may go on after it.
    EXPECT_EQ(again.out.rfind("Wrote again.avi: 230 video frames, 0 skipped.\n", 0), 0u) << again.out;
}

}  // namespace
