// The progress line of long work: nothing for work under a second, nothing
// where it is not wanted (redirected output, --json), at most five updates a
// second, the last one when the work is done, and a line end at the end.
#include <zorva_console/progress.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using zorva::console::progress_line;
using namespace std::chrono_literals;

// Everything written to `file` so far.
std::string written(std::FILE* file) {
    std::fflush(file);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

class ProgressLine : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(out, nullptr); }
    void TearDown() override {
        if (out) std::fclose(out);
    }
    std::FILE* out = std::tmpfile();
    const progress_line::clock::time_point start = progress_line::clock::now();
};

TEST_F(ProgressLine, ShowsWorkOfASecondOrMore) {
    const std::uint64_t total = 20'000'000;
    {
        progress_line line("zorva_mod: unpacking", true, out, start);
        line.update(5'000'000, total, start + 500ms);
        EXPECT_EQ(written(out), "") << "under a second: nothing yet";
        line.update(10'000'000, total, start + 1000ms);
        line.update(11'000'000, total, start + 1100ms);  // within 200 ms of the last: not shown
        line.update(16'000'000, total, start + 1600ms);
        line.update(total, total, start + 1650ms);  // done: shown at once
    }
    EXPECT_EQ(written(out),
              "\rzorva_mod: unpacking: 10.0 of 20.0 MB (10 MB/s)   "
              "\rzorva_mod: unpacking: 16.0 of 20.0 MB (10 MB/s)   "
              "\rzorva_mod: unpacking: 20.0 of 20.0 MB (12 MB/s), flushing to disk   \n");
}

TEST_F(ProgressLine, LargeWorkShowsFromTheStart) {
    progress_line line("zorva_mod: packing", true, out, start);
    line.update(0, progress_line::large_work, start + 10ms);
    line.end();
    EXPECT_EQ(written(out), "\rzorva_mod: packing: 0.0 of 268.4 MB (0 MB/s)   \n");
}

TEST_F(ProgressLine, NothingWhereItIsNotWanted) {
    {
        progress_line line("zorva_mod: packing", false, out, start);
        line.update(1, progress_line::large_work, start + 2s);
        line.update(progress_line::large_work, progress_line::large_work, start + 3s);
    }
    EXPECT_EQ(written(out), "");
}

TEST_F(ProgressLine, ShortWorkEndsWithoutALineEnd) {
    {
        progress_line line("zorva_mod: packing", true, out, start);
        line.update(100, 100, start + 20ms);
    }
    EXPECT_EQ(written(out), "");
}

}  // namespace
