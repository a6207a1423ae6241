// The optimal method on the simulator's exposures: honest sigmas on clean
// pixels, few false detections at the default threshold, and strong jumps
// found at the read where they happen.
#include <gtest/gtest.h>

#include "cridcalc/arrays.h"
#include "method_scores.h"

namespace {

TEST(OptimalStatistics, SigmasAreHonestAndJumpsAreFoundWhereTheyHappen)
{
    for (const int reads : {6, 26, 51}) {
        cli::Simulation sim;
        sim.reads = reads;
        const MethodScores s = score_method(sim, CRIDCALC_METHOD_OPTIMAL);
        SCOPED_TRACE(testing::Message() << reads << " reads");
        ASSERT_GT(s.clean, 50000);
        // The median |pull| of a unit normal is 0.674.
        EXPECT_GE(s.median_pull, 0.64);
        EXPECT_LE(s.median_pull, 0.71);
        EXPECT_LE(s.false_detections, 0.001);
        ASSERT_GT(s.strong_jumps, 500);
        EXPECT_GE(static_cast<double>(s.strong_found) / s.strong_jumps, 0.99);
    }
}

}  // namespace
