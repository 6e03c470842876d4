// The new version of a file that is written only where it differs from the
// file as it stands: nothing is written for the same bytes, and a version
// that differs anywhere (or is shorter or longer) replaces the file whole.
#include "files/file_system.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace zorva {
namespace {

using test::read_file;
using test::temp_folder;
using test::write_file;
using test::to_bytes;

// Three windows' worth, so that a difference can lie past the first window.
bytes pattern(std::size_t size) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return data;
}

constexpr std::size_t size = (std::size_t{3} << 20) + 1234;

struct version_case {
    const char* name;
    bool has_current;
    std::function<bytes(bytes)> edit;  // the new version, from the current bytes
    bool changed;
};

class ChangedFile : public testing::TestWithParam<version_case> {
protected:
    // Writes the case's new version with `write_all`, then checks the target.
    void check(const std::function<void(byte_sink&, const bytes&)>& write_all) {
        const auto& c = GetParam();
        temp_folder folder;
        const auto target = folder / "root.rdb";
        const bytes current = pattern(size);
        if (c.has_current) write_file(target, current);
        const bytes next = c.edit(current);

        // Asked for, the current file's fingerprint comes from the same
        // reading: whole, wherever the first difference lies.
        for (const bool fingerprint : {false, true}) {
            SCOPED_TRACE(fingerprint ? "fingerprinting the current file" : "comparing only");
            if (c.has_current) write_file(target, current);
            std::optional<files::file_source> source;
            if (c.has_current) source.emplace(target);
            {
                files::changed_file out(target, {}, source ? &*source : nullptr, fingerprint);
                write_all(out, next);
                EXPECT_EQ(out.changed(), c.changed);
                if (fingerprint && c.has_current) {
                    ASSERT_TRUE(out.current_fingerprint());
                    EXPECT_EQ(*out.current_fingerprint(), files::fingerprint_file(target));
                    EXPECT_EQ(out.current_fingerprint()->size, current.size());
                } else {
                    EXPECT_FALSE(out.current_fingerprint());
                }
                source.reset();  // as the install run does: Windows replaces no file held open
                out.commit();
                out.replace();
            }
            EXPECT_EQ(read_file(target), next);
            // Nothing but the target is left in the folder.
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
            EXPECT_EQ(entries, 1u);
            if (!c.has_current) std::filesystem::remove(target);
        }
    }
};

TEST_P(ChangedFile, WritesOnlyAVersionThatDiffers) {
    check([](byte_sink& out, const bytes& next) {
        // Pieces of uneven sizes, as the rewrite hands them over.
        for (std::size_t at = 0, step = 1; at < next.size(); at += step, step = step * 7 % 300001 + 1)
            out.write(byte_view(next).subspan(at, std::min(step, next.size() - at)));
    });
}

// The same from small pieces handed over in groups, as a walk hands over a
// window with entries replaced in it: one alone, a group too small to go
// to the system as it is, and a group of more pieces than one system call
// takes, so that differences fall inside groups and groups go out in parts.
TEST_P(ChangedFile, WritesOnlyAVersionThatDiffersFromPiecesHandedTogether) {
    check([](byte_sink& out, const bytes& next) {
        std::vector<byte_view> group;
        const std::size_t group_sizes[] = {1, 50, 1500};
        std::size_t round = 0;
        for (std::size_t at = 0, step = 1; at < next.size(); at += step, step = step * 7 % 1501 + 1) {
            group.push_back(byte_view(next).subspan(at, std::min(step, next.size() - at)));
            if (group.size() == group_sizes[round % 3]) {
                out.write_pieces(group);
                group.clear();
                ++round;
            }
        }
        out.write_pieces(group);
    });
}

bytes flip(bytes data, std::size_t at) {
    data[at] ^= 0x5a;
    return data;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ChangedFile,
    testing::Values(
        version_case{"Same", true, [](bytes b) { return b; }, false},
        version_case{"FirstByte", true, [](bytes b) { return flip(std::move(b), 0); }, true},
        version_case{"PastTheFirstWindow", true, [](bytes b) { return flip(std::move(b), (3u << 19) + 7); }, true},
        version_case{"LastByte", true, [](bytes b) { return flip(std::move(b), size - 1); }, true},
        version_case{"Shorter", true, [](bytes b) { b.resize(size - 5); return b; }, true},
        version_case{"Longer", true, [](bytes b) { b.push_back(1); return b; }, true},
        version_case{"Empty", true, [](bytes) { return bytes{}; }, true},
        version_case{"NoCurrentFile", false, [](bytes b) { return b; }, true}),
    [](const testing::TestParamInfo<version_case>& info) { return std::string(info.param.name); });

// A large file goes on writing on a second thread; one given up before its
// commit leaves neither the target changed nor its temporary file behind,
// and one committed holds exactly the bytes given.
TEST(AtomicFile, LargeFilesGivenUpOrCommitted) {
    temp_folder folder;
    const auto target = folder / "big.bin";
    write_file(target, pattern(100));
    const bytes next = pattern(size);
    for (const bool commit : {false, true}) {
        {
            files::atomic_file out(target);
            for (std::size_t at = 0, step = 3; at < next.size(); at += step, step = step * 5 % 400009 + 1)
                out.write(byte_view(next).subspan(at, std::min(step, next.size() - at)));
            if (commit) out.replace();
        }
        EXPECT_EQ(read_file(target), commit ? next : pattern(100));
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// The same bytes leave the file itself alone: its modification time (set
// back here) stays, so nothing was renamed over it.
TEST(ChangedFileSame, LeavesTheFileItselfInPlace) {
    temp_folder folder;
    const auto target = folder / "root.rdx";
    write_file(target, pattern(5000));
    const auto long_ago = std::filesystem::last_write_time(target) - std::chrono::hours(24 * 400);
    std::filesystem::last_write_time(target, long_ago);
    {
        files::file_source source(target);
        files::changed_file out(target, {}, &source);
        out.write(pattern(5000));
        ASSERT_FALSE(out.changed());
        out.commit();
        out.replace();
    }
    EXPECT_EQ(std::filesystem::last_write_time(target), long_ago);
    EXPECT_EQ(read_file(target), pattern(5000));
}

}  // namespace
// A set of files takes its names together or not at all: a rename that
// fails (here over a folder, which no rename replaces) puts back the files
// the renames before it replaced, and removes those that were new.
TEST(StagedFiles, ARenameThatFailsPutsBackEveryFileBeforeIt) {
    temp_folder dir;
    write_file(dir / "a", "old a");
    std::filesystem::create_directory(dir / "c");
    write_file(dir / "c" / "inside", "kept");
    {
        files::staged_files set(dir.path(), {"a", "b", "c"});
        for (std::size_t i = 0; i < 3; ++i) {
            auto file = set.open(i);
            file->write(to_bytes("new " + set.name(i)));
            set.keep(i, std::move(file));
        }
        EXPECT_THROW(set.replace_all(), error);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));  // nothing new, no temporary file
    EXPECT_EQ(read_file(dir / "a"), to_bytes("old a"));
    EXPECT_EQ(read_file(dir / "c" / "inside"), to_bytes("kept"));

    // Without the folder in the way, every file takes its name.
    std::filesystem::remove_all(dir / "c");
    files::staged_files set(dir.path(), {"a", "b"});
    for (std::size_t i = 0; i < 2; ++i) {
        auto file = set.open(i);
        file->write(to_bytes("new " + set.name(i)));
        set.keep(i, std::move(file));
    }
    set.replace_all();
    EXPECT_EQ(read_file(dir / "a"), to_bytes("new a"));
    EXPECT_EQ(read_file(dir / "b"), to_bytes("new b"));
    names.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 2u);  // the previous content's second name is gone
}

}  // namespace zorva
