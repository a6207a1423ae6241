// The batch's progress line at the widths terminals have: never wider than
// the width, the counts always there, the rest as room allows; 123 of 300
// ended at 1.9 a second leave 177, 93 s.
#include <gtest/gtest.h>

#include "batch_progress.h"

namespace {

const cli::Tally running_batch{300, 120, 3, 8, 65.0, 1.9};

TEST(ProgressLine, FitsEveryWidth)
{
    for (int width = 1; width <= 200; ++width) {
        const std::string line = cli::progress_line(running_batch, width);
        EXPECT_LE(static_cast<int>(line.size()), std::max(width, 0)) << width << ": " << line;
    }
}

TEST(ProgressLine, KeepsTheCountsAndDropsTheRestInOrder)
{
    struct Case {
        int width;
        const char *line;
    } cases[] = {
        {12, "120/300 done"},
        {24, "120/300 done, 3 failed"},
        {35, "120/300 done, 3 failed, 8 running"},
        {45, "120/300 done, 3 failed, 8 running, 1:33 left"},
        {52, "120/300 done, 3 failed, 8 running, 1:33 left, 1.90/s"},
        {70, "[######.........] 120/300 done, 3 failed, 8 running, 1:33 left, 1.90/s"},
        {120, "[############..................] 120/300 done, 3 failed, 8 running, 1:33 left, 1.90/s"},
    };
    for (const Case &c : cases) EXPECT_EQ(cli::progress_line(running_batch, c.width), c.line) << c.width;
}

TEST(ProgressLine, ShowsTheTimeElapsedBeforeTheFirstExposureEnds)
{
    const cli::Tally starting{300, 0, 0, 8, 4.0, 0.0};
    EXPECT_EQ(cli::progress_line(starting, 40), "0/300 done, 8 running, 0:04 elapsed");
}

}  // namespace
