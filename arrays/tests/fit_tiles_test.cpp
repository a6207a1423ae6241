// cridcalc_fit_tiles: the order and size of the tiles, views into one tile
// buffer on one thread, the results and the order of the callbacks on
// several, and callbacks that stop the exposure or call the interface.
#include <gtest/gtest.h>

#include <string>
#include <thread>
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
    size_t stop_at = SIZE_MAX;        // load returns nonzero on this tile
    size_t stop_store_at = SIZE_MAX;  // store returns nonzero on this tile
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
    if (v.stored.size() == v.stop_store_at) return 1;
    v.stored.push_back({tile->row0, tile->col0, tile->rows, tile->cols});
    const char *corner = static_cast<const char *>(tile->out.sci.data) + (tile->rows - 1) * tile->out.sci.stride[0] +
                         (tile->cols - 1) * tile->out.sci.stride[1];
    EXPECT_EQ(*reinterpret_cast<const float *>(corner), 5.0f);  // 10 counts per 2 s
    EXPECT_EQ(tile->out.sample_dq.data, tile->in.dq.data);
    return 0;
}

int32_t fit_tiles(const cridcalc_shape &shape, Visits &visits, cridcalc_outcome &outcome, int32_t threads = 1)
{
    cridcalc_settings settings = cridcalc_default_settings();
    settings.data_units = 0;  // neither conversion: the slope stays a rate
    if (threads == 1)
        return cridcalc_fit_tiles(&shape, &settings, load_flat_ramp, store_slopes, &visits, nullptr, nullptr, &outcome);
    return cridcalc_fit_tiles_threaded(&shape, &settings, load_flat_ramp, store_slopes, &visits, threads, nullptr,
                                       nullptr, &outcome);
}

TEST(FitTiles, VisitsTilesStripByStripLeftToRightInOneBuffer)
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

// A load that stops leaves the tiles before it fitted and stored; a store
// that stops ends the exposure at once, with the other threads still
// fitting the next tile.
TEST(FitTiles, ACallbackThatStopsEndsTheExposureThere)
{
    struct Case {
        int32_t threads;
        size_t stop_load_at, stop_store_at;
        const char *text;
    };
    const Case cases[] = {
        {1, 2, SIZE_MAX, "load stopped at the tile of row 0, column 512"},
        {4, 2, SIZE_MAX, "load stopped at the tile of row 0, column 512"},
        {1, SIZE_MAX, 1, "store stopped at the tile of row 0, column 256"},
        {4, SIZE_MAX, 1, "store stopped at the tile of row 0, column 256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + c.text);
        Visits visits;
        visits.stop_at = c.stop_load_at;
        visits.stop_store_at = c.stop_store_at;
        cridcalc_outcome outcome;
        EXPECT_EQ(fit_tiles({3, 300, 600}, visits, outcome, c.threads), CRIDCALC_ARRAYS_E_STOPPED);
        EXPECT_EQ(outcome.status, CRIDCALC_ARRAYS_E_STOPPED);
        EXPECT_STREQ(outcome.text, c.text);
        EXPECT_EQ(visits.stored.size(), c.stop_store_at == SIZE_MAX ? 2u : 1u);
    }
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

// Tiles taken from and given back to an exposure's arrays, with what each
// callback saw.
struct Streamed {
    Streamed(ExposureArrays &exposure, ResultArrays &results) : in(&exposure), out(&results) {}
    ExposureArrays *in;
    ResultArrays *out;
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> events;  // "load r c" and "store r c" in order
    bool all_on_caller = true;
};

void note(Streamed &s, const char *what, const cridcalc_tile *t)
{
    s.events.push_back(std::string(what) + " " + std::to_string(t->row0) + " " + std::to_string(t->col0));
    s.all_on_caller = s.all_on_caller && std::this_thread::get_id() == s.caller;
}

int load_from_exposure(const cridcalc_tile *t, void *user)
{
    Streamed &s = *static_cast<Streamed *>(user);
    note(s, "load", t);
    copy_tile_in(*t, *s.in);
    return 0;
}

int store_to_exposure(const cridcalc_tile *t, void *user)
{
    Streamed &s = *static_cast<Streamed *>(user);
    note(s, "store", t);
    copy_tile_out(*t, *s.out);
    return 0;
}

// Whether every tile of a strip is stored before the next strip's first
// load, and tiles are loaded and stored in raster order.
std::string order_fault(const std::vector<std::string> &events, const cridcalc_shape &shape)
{
    std::vector<std::string> loads, stores;
    for (const std::string &e : events) (e[0] == 'l' ? loads : stores).push_back(e.substr(e.find(' ')));
    std::vector<std::string> raster;
    for (int64_t r = 0; r < shape.rows; r += 256)
        for (int64_t c = 0; c < shape.cols; c += 256) raster.push_back(" " + std::to_string(r) + " " + std::to_string(c));
    if (loads != raster || stores != raster) return "not in raster order";
    int64_t stored_rows = 0;
    for (const std::string &e : events) {
        const int64_t row0 = std::stoll(e.substr(e.find(' ') + 1));
        if (e[0] == 'l' && row0 > stored_rows) return "a strip loaded before the one above was stored: " + e;
        if (e[0] == 's' && e.substr(e.rfind(' ') + 1) == std::to_string((shape.cols - 1) / 256 * 256))
            stored_rows = row0 + 256;
    }
    return "";
}

// The callbacks with two tiles in flight: within a strip, each tile is
// loaded before the one before it is stored.
std::vector<std::string> two_in_flight(const cridcalc_shape &shape)
{
    std::vector<std::string> events;
    for (int64_t r = 0; r < shape.rows; r += 256) {
        const std::string row = " " + std::to_string(r) + " ";
        for (int64_t c = 0; c < shape.cols; c += 256) {
            events.push_back("load" + row + std::to_string(c));
            if (c > 0) events.push_back("store" + row + std::to_string(c - 256));
        }
        events.push_back("store" + row + std::to_string((shape.cols - 1) / 256 * 256));
    }
    return events;
}

TEST(FitTiles, EveryThreadCountGivesTheLibrarysBitsWithCallbacksOnTheCallingThread)
{
    const cridcalc_shape shape{5, 600, 700};
    ExposurePlan plan;
    plan.threshold = 3.0f;
    plan.zread_switch = 1;
    plan.trigger_fraction = 0.05;
    plan.jump_fraction = 0.05;
    plan.spike_fraction = 0.05;
    plan.hostile_fraction = 0.002;
    plan.negative_errors = false;
    plan.seed = 17;
    const ExposureCase expected(shape, plan);
    ExposureArrays in = expected.arrays(Layout::time_order);
    const cridcalc_settings settings = expected.settings();
    for (const int32_t threads : {1, 2, 7, 0}) {
        SCOPED_TRACE(threads);
        ResultArrays out(shape, Layout::time_order);
        Streamed streamed(in, out);
        cridcalc_outcome outcome;
        ASSERT_EQ(cridcalc_fit_tiles_threaded(&shape, &settings, load_from_exposure, store_to_exposure, &streamed,
                                              threads, nullptr, nullptr, &outcome),
                  CRIDCALC_ARRAYS_OK)
            << outcome.text;
        EXPECT_EQ(expected.compare(out), "");
        EXPECT_TRUE(streamed.all_on_caller);
        EXPECT_EQ(order_fault(streamed.events, shape), "");
        if (threads == 1) {
            // One tile at a time: each stored before the next is loaded.
            for (size_t i = 0; i < streamed.events.size(); ++i) EXPECT_EQ(streamed.events[i][0], i % 2 ? 's' : 'l');
        } else {
            EXPECT_EQ(streamed.events, two_in_flight(shape));
        }
    }
}

// A load callback that fits an exposure of its own through the interface.
int load_and_fit(const cridcalc_tile *t, void *user)
{
    auto &nested = *static_cast<std::pair<Visits, int32_t> *>(user);
    if (t->row0 == 0 && t->col0 == 0) {
        cridcalc_outcome outcome;
        nested.second = fit_tiles({3, 20, 20}, nested.first, outcome);
    }
    Visits ignored;
    return load_flat_ramp(t, &ignored);
}

TEST(FitTiles, ACallbackMayCallTheInterfaceAgain)
{
    std::pair<Visits, int32_t> nested{{}, -1};
    const cridcalc_shape shape{3, 300, 300};
    cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_outcome outcome;
    EXPECT_EQ(cridcalc_fit_tiles_threaded(&shape, &settings, load_and_fit, nullptr, &nested, 4, nullptr, nullptr,
                                          &outcome),
              CRIDCALC_ARRAYS_OK);
    EXPECT_EQ(nested.second, CRIDCALC_ARRAYS_OK);
    EXPECT_EQ(nested.first.stored.size(), 1u);
}

}  // namespace
}  // namespace arrays_test
