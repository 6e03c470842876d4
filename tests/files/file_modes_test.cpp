// The permission bits of the files the library writes: taken from the file
// replaced or the given file itself, never through a symbolic link, and never
// with set-uid, set-gid or sticky bits. POSIX only: Windows files have none.
#include "files/file_system.hpp"
#include "operations/dataset_files.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>

namespace zorva {
namespace {

using test::read_file;
using test::temp_folder;
using test::to_bytes;
using test::write_file;

// The library reads the creation mask once, at its first write: it is set
// here before any test runs, so that the expected bits do not depend on the
// shell that started the tests.
const mode_t mask_for_these_tests = [] {
    ::umask(022);
    return mode_t{022};
}();
constexpr mode_t default_mode = 0644;  // 0666 less the mask above

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the status of " + path.string());
    return st.st_mode & 07777;
}

void set_mode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + path.string());
}

// A program of the system's, as far as its bits go: set-uid and executable.
std::filesystem::path make_set_uid_program(const temp_folder& dir) {
    const auto program = dir / "program";
    write_file(program, "#!/bin/sh\n");
    set_mode(program, 04755);
    return program;
}

// A shared temporary folder: writable by all, sticky.
std::filesystem::path make_shared_folder(const temp_folder& dir) {
    const auto shared = dir / "shared";
    std::filesystem::create_directory(shared);
    set_mode(shared, 01777);
    return shared;
}

struct mode_case {
    const char* name;
    // Sets up what stands at `target` (and `mode_from`) in `dir`; returns
    // the mode_from to give, empty for none.
    std::function<std::filesystem::path(const temp_folder& dir, const std::filesystem::path& target)> set_up;
    mode_t expected;
};

class AtomicFileMode : public testing::TestWithParam<mode_case> {};

// The new file is a regular file with the expected bits, holds the new
// bytes, and whatever a link led to is as it was.
TEST_P(AtomicFileMode, TakesTheBitsOfNoLinkTargetAndNoSetIdBits) {
    ASSERT_EQ(mask_for_these_tests, mode_t{022});
    temp_folder dir;
    const auto program = make_set_uid_program(dir);
    const auto shared = make_shared_folder(dir);
    const auto target = dir / "out.bin";
    const auto mode_from = GetParam().set_up(dir, target);

    files::atomic_file file(target, mode_from);
    file.write(to_bytes("a mod's bytes"));
    file.replace();

    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(read_file(target), to_bytes("a mod's bytes"));
    EXPECT_EQ(mode_of(target), GetParam().expected);
    EXPECT_EQ(mode_of(target) & 07000, 0u);
    EXPECT_EQ(mode_of(program), 04755u);
    EXPECT_EQ(read_file(program), to_bytes("#!/bin/sh\n"));
    EXPECT_EQ(mode_of(shared), 01777u);
}

const mode_case mode_cases[] = {
    // A link planted under the name to a set-uid program: the default, not
    // the program's bits.
    {"LinkToASetUidProgram",
     [](const temp_folder& dir, const std::filesystem::path& target) {
         std::filesystem::create_symlink(dir / "program", target);
         return std::filesystem::path();
     },
     default_mode},
    // A link to a shared temporary folder: not writable by all.
    {"LinkToASharedFolder",
     [](const temp_folder& dir, const std::filesystem::path& target) {
         std::filesystem::create_symlink(dir / "shared", target);
         return std::filesystem::path();
     },
     default_mode},
    // A link to a set-uid program where a mode_from is given too: the
    // mode_from's bits, not the program's.
    {"LinkReplacedWithAModeFrom",
     [](const temp_folder& dir, const std::filesystem::path& target) {
         std::filesystem::create_symlink(dir / "program", target);
         write_file(dir / "like", "x");
         set_mode(dir / "like", 0600);
         return dir / "like";
     },
     0600},
    // A set-uid file replaced itself: its bits without the set-uid one.
    {"SetUidFileReplaced",
     [](const temp_folder&, const std::filesystem::path& target) {
         write_file(target, "old");
         set_mode(target, 04755);
         return std::filesystem::path();
     },
     0755},
    // A plain file keeps its bits, even those the mask would take.
    {"PlainFileReplaced",
     [](const temp_folder&, const std::filesystem::path& target) {
         write_file(target, "old");
         set_mode(target, 0666);
         return std::filesystem::path();
     },
     0666},
    // No file yet: a set-gid, sticky mode_from gives its bits without those.
    {"SetGidModeFrom",
     [](const temp_folder& dir, const std::filesystem::path&) {
         write_file(dir / "like", "x");
         set_mode(dir / "like", 03750);
         return dir / "like";
     },
     0750},
    // No file yet, and mode_from a link to the set-uid program: the default.
    {"ModeFromALink",
     [](const temp_folder& dir, const std::filesystem::path&) {
         std::filesystem::create_symlink(dir / "program", dir / "like");
         return dir / "like";
     },
     default_mode},
    // Nothing to go by: the default.
    {"NothingToGoBy", [](const temp_folder&, const std::filesystem::path&) { return std::filesystem::path(); },
     default_mode},
};

INSTANTIATE_TEST_SUITE_P(Cases, AtomicFileMode, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<mode_case>& info) { return info.param.name; });

// A file that must be no wider than another (the install record beside
// root.rdb) takes the other's bits less execute bits and the mask, whatever
// it replaces.
TEST(AtomicFileMode, NoWiderThanModeFromIgnoresTheFileReplaced) {
    temp_folder dir;
    const auto index = dir / "root.rdb";
    write_file(index, "index");
    const auto target = dir / "record.json";
    const struct {
        mode_t index_mode;  // of the file to be no wider than; 0: absent
        mode_t replaced;    // of the file replaced; 0: none
        mode_t expected;
    } rows[] = {
        {0600, 0666, 0600},   // a wide record is narrowed to the index's bits
        {04755, 0, 0644},     // execute and set-uid bits go
        {0666, 0, 0644},      // never more than the mask leaves
        {0, 0666, 0644},      // no index file: the mask's 0644
    };
    for (const auto& r : rows) {
        std::filesystem::remove(target);
        if (r.index_mode != 0) {
            write_file(index, "index");
            set_mode(index, r.index_mode);
        } else {
            std::filesystem::remove(index);
        }
        if (r.replaced != 0) {
            write_file(target, "old");
            set_mode(target, r.replaced);
        }
        files::atomic_file file(target, index, files::new_mode::no_wider_than_mode_from);
        file.write(to_bytes("{}"));
        file.replace();
        EXPECT_EQ(mode_of(target), r.expected) << std::oct << r.index_mode << " " << r.replaced;
    }
}

// Copies (the backups of the index files, kept copies) take the bits of
// what they copy, without set-uid, set-gid and sticky bits.
TEST(CopyKeepingTimes, DropsSetIdAndStickyBits) {
    temp_folder dir;
    const struct {
        mode_t from;
        mode_t expected;
    } rows[] = {{04755, 0755}, {02640, 0640}, {01666, 0666}, {0600, 0600}};
    for (const auto& r : rows) {
        const auto from = dir / "root.rdb";
        std::filesystem::remove(from);
        write_file(from, "index");
        set_mode(from, r.from);
        const auto copy = dir / "copy";
        std::filesystem::remove(copy);
        files::copy_file_keeping_times(from, copy);
        EXPECT_EQ(mode_of(copy), r.expected) << std::oct << r.from;

        std::filesystem::remove(detail::backup_path_of(from));
        const auto backup = detail::ensure_backup(from);
        EXPECT_EQ(mode_of(backup), r.expected) << std::oct << r.from;

        const auto staged_to = dir / "staged";
        std::filesystem::remove(staged_to);
        {
            files::staged_copy staged(from, staged_to);
            staged.place();
        }
        EXPECT_EQ(mode_of(staged_to), r.expected) << std::oct << r.from;
        EXPECT_EQ(read_file(staged_to), to_bytes("index"));
    }
}

}  // namespace
}  // namespace zorva

#endif  // _WIN32
