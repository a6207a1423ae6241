// cridcalc_fit_tiles: the order and size of the tiles, views into one set of
// records, and a callback that stops the exposure.
#include <gtest/gtest.h>

#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

struct TileSeen {
    int64_t row0, col0, rows, cols;
    bool operator==(const TileSeen &o) const
    {
        return row0 == o.row0 && col0 == o.col0 && rows == o.rows && cols == o.cols;
    }
};

struct Visits {
    std::vector<TileSeen> loaded, stored;
    std::vector<const void *> views;
    size_t stop_at = SIZE_MAX;  // load returns nonzero on this tile
};

// Fills the tile with a flat ramp, as a file reader would.
int load_flat_ramp(const cridcalc_tile *tile, void *user)
{
    Visits &v = *static_cast<Visits *>(user);
    if (v.loaded.size() == v.stop_at) return 1;
    v.loaded.push_back({tile->row0, tile->col0, tile->rows, tile->cols});
    v.views.push_back(tile->in.sci.data);
    for (int64_t k = 0; k < tile->reads; ++k)
        for (int64_t r = 0; r < tile->rows; ++r)
            for (int64_t c = 0; c < tile->cols; ++c) {
                const auto at = [&](const cridcalc_array3 &a) {
                    return static_cast<char *>(a.data) + k * a.stride[0] + r * a.stride[1] + c * a.stride[2];
                };
                *reinterpret_cast<float *>(at(tile->in.sci)) = 10.0f * k;
                *reinterpret_cast<float *>(at(tile->in.err)) = 1.0f;
                *reinterpret_cast<int16_t *>(at(tile->in.dq)) = 0;
                *reinterpret_cast<float *>(at(tile->in.time)) = 2.0f * k;
            }
    return 0;
}

int store_slopes(const cridcalc_tile *tile, void *user)
{
    Visits &v = *static_cast<Visits *>(user);
    v.stored.push_back({tile->row0, tile->col0, tile->rows, tile->cols});
    const char *corner = static_cast<const char *>(tile->out.sci.data) + (tile->rows - 1) * tile->out.sci.stride[0] +
                         (tile->cols - 1) * tile->out.sci.stride[1];
    EXPECT_EQ(*reinterpret_cast<const float *>(corner), 5.0f);  // 10 counts per 2 s
    EXPECT_EQ(tile->out.sample_dq.data, tile->in.dq.data);
    return 0;
}

int32_t fit_tiles(const cridcalc_shape &shape, Visits &visits, cridcalc_outcome &outcome)
{
    cridcalc_settings settings = cridcalc_default_settings();
    settings.data_units = 0;  // neither conversion: the slope stays a rate
    return cridcalc_fit_tiles(&shape, &settings, load_flat_ramp, store_slopes, &visits, nullptr, nullptr, &outcome);
}

TEST(FitTiles, VisitsTilesStripByStripLeftToRightInOneSetOfRecords)
{
    Visits visits;
    cridcalc_outcome outcome;
    ASSERT_EQ(fit_tiles({3, 513, 257}, visits, outcome), CRIDCALC_ARRAYS_OK) << outcome.text;
    const std::vector<TileSeen> tiles{{0, 0, 256, 256},   {0, 256, 256, 1},   {256, 0, 256, 256},
                                      {256, 256, 256, 1}, {512, 0, 1, 256},   {512, 256, 1, 1}};
    EXPECT_EQ(visits.loaded, tiles);
    EXPECT_EQ(visits.stored, tiles);
    EXPECT_EQ(std::vector<const void *>(tiles.size(), visits.views[0]), visits.views);
    EXPECT_EQ(outcome.threshold_used, 4.0f);
    EXPECT_EQ(outcome.step_performed, 1);
}

TEST(FitTiles, ALoadThatStopsEndsTheExposureThere)
{
    Visits visits;
    visits.stop_at = 2;
    cridcalc_outcome outcome;
    EXPECT_EQ(fit_tiles({3, 300, 600}, visits, outcome), CRIDCALC_ARRAYS_E_STOPPED);
    EXPECT_EQ(outcome.status, CRIDCALC_ARRAYS_E_STOPPED);
    EXPECT_STREQ(outcome.text, "load stopped at the tile of row 0, column 512");
    EXPECT_EQ(visits.stored.size(), 2u);
}

TEST(FitTiles, WithoutALoadCallbackIsRefused)
{
    const cridcalc_shape shape{3, 10, 10};
    const cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_outcome outcome;
    EXPECT_EQ(cridcalc_fit_tiles(&shape, &settings, nullptr, nullptr, nullptr, nullptr, nullptr, &outcome),
              CRIDCALC_ARRAYS_E_LAYOUT);
    EXPECT_STREQ(outcome.text, "the load callback is NULL");
}

}  // namespace
}  // namespace arrays_test
