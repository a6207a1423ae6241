// The summary of a run counts what its result file holds: checked on
// exposures written by astropy, one tile wide and wider, with zeroth-read
// substitution, against the planes read back from the result file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "exposure_file.h"
#include "run_file.h"

namespace {

// The tallies recounted from the file, under the same names as the fields of the run's own counts
// that they are compared with.
struct Counts {
    int64_t fitted = 0, with_jumps = 0, with_spikes = 0, no_good_sample = 0, nan_results = 0, no_usable_err = 0;
};

Counts count_result_file(const std::string &path)
{
    const cli::ExposureFile file = cli::read_exposure_file(path);
    const cli::Exposure &e = file.exposure;
    Counts counts;
    for (int r = 0; r < e.rows; ++r)
        for (int c = 0; c < e.cols; ++c) {
            // In memory reads[0] is the zeroth read and reads[1] the one after it, the reverse of
            // the file's numbering. A pixel takes the zeroth read if that read has no flag outside
            // PASS_FLAGS and the next one has the trigger.
            const bool substituted = e.settings.zread_switch && (e.reads[0].dq.at(r, c) & ~PASS_FLAGS) == 0 &&
                                     (e.reads[1].dq.at(r, c) & ZREAD_TRIGGER_FLAG);
            // Substituted pixels were not fitted, so they enter none of the tallies.
            if (substituted) continue;
            // Combining the flags of the reads first makes a pixel with jumps in two reads count
            // once.
            int flags = 0;
            for (const cli::Read &read : e.reads) flags |= read.dq.at(r, c);
            counts.fitted += 1;
            counts.with_jumps += (flags & CR_FLAG) != 0;
            counts.with_spikes += (flags & SPIKE_FLAG) != 0;
            counts.no_good_sample += file.results->samp.at(r, c) == 0;
            counts.nan_results += std::isnan(file.results->sci.at(r, c));
            // Asks for at least one sample, so a pixel counted under no_good_sample is not counted
            // here again.
            counts.no_usable_err += file.results->samp.at(r, c) > 0 && file.results->err.at(r, c) == 0.0f;
        }
    return counts;
}

class RunSummary : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(RunSummary, CountsWhatTheResultFileHolds)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("cridcalc-summary-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const int rows = GetParam().first, cols = GetParam().second;
    const std::string writer = std::string("/usr/bin/python3 ") + CRIDCALC_TEST_SOURCE_DIR + "/astropy_exposure.py ";
    ASSERT_EQ(std::system((writer + (dir / "in.fits").string() + " " + std::to_string(rows) + " " +
                           std::to_string(cols) + " 5 9 --zread").c_str()),
              0);

    cli::RunRequest request;
    request.in = (dir / "in.fits").string(), request.out = (dir / "out.fits").string();
    request.overrides.values.reject_first = 1;
    // The value and the bit that marks it as given are set together.
    request.overrides.given = CRIDCALC_FILE_HAS_REJECT_FIRST;
    const cli::RunSummary s = cli::run_exposure_file(request);
    const Counts expected = count_result_file(request.out);
    EXPECT_EQ(s.rows, rows);
    EXPECT_EQ(s.cols, cols);
    EXPECT_EQ(s.reads, 5);
    EXPECT_TRUE(s.step_performed);
    EXPECT_EQ(s.threshold_used, 4.0f);
    EXPECT_EQ(s.settings.reject_first, 1);
    EXPECT_TRUE(s.settings.zread_switch);
    const cridcalc_run_counts &n = s.counts;
    EXPECT_EQ(n.fitted, expected.fitted);
    EXPECT_LT(n.fitted, int64_t{rows} * cols);  // some pixels take the zeroth read
    EXPECT_EQ(n.with_jumps, expected.with_jumps);
    // Without this, a comparison of 0 with 0 would pass and show nothing.
    EXPECT_GT(n.with_jumps, 0);
    EXPECT_EQ(n.with_spikes, expected.with_spikes);
    EXPECT_EQ(n.no_good_sample, expected.no_good_sample);
    EXPECT_EQ(n.nan_results, expected.nan_results);
    EXPECT_EQ(n.no_usable_err, expected.no_usable_err);
    EXPECT_GE(s.step_seconds, 0.0);
    fs::remove_all(dir);
}

// 30 columns fit into one tile, while 300 need a second one of 44 columns.
INSTANTIATE_TEST_SUITE_P(Widths, RunSummary, ::testing::Values(std::make_pair(20, 30), std::make_pair(40, 300)));

}  // namespace
