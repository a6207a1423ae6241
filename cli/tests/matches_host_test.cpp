// The tool's results equal, bit for bit, those of the test host for the
// same exposure: the test reads the tool's input file with its own CFITSIO
// code, builds the records in the test host (opaque bytes and the planes
// outside the rectangle full of junk), calls the library and compares every
// result plane and every read's dq plane with the tool's output file.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

namespace fs = std::filesystem;

class Fits {
public:
    Fits(const std::string &path, int mode)
    {
        int status = 0;
        fits_open_diskfile(&f_, path.c_str(), mode, &status);
        if (status) ADD_FAILURE() << "cannot open " << path;
    }
    ~Fits()
    {
        int status = 0;
        fits_close_file(f_, &status);
    }
    void to(const char *name, int ver)
    {
        int status = 0;
        fits_movnam_hdu(f_, IMAGE_HDU, const_cast<char *>(name), ver, &status);
        ASSERT_EQ(status, 0) << name << "," << ver;
    }
    void primary()
    {
        int status = 0;
        fits_movabs_hdu(f_, 1, nullptr, &status);
    }
    template <typename T>
    T key(const char *name, int type)
    {
        T value{};
        int status = 0;
        fits_read_key(f_, type, name, &value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
        return value;
    }
    std::string text(const char *name)
    {
        char value[FLEN_VALUE] = "";
        int status = 0;
        fits_read_key(f_, TSTRING, name, value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
        return value;
    }
    template <typename T>
    void set_key(const char *name, int type, T value)
    {
        int status = 0;
        fits_update_key(f_, type, name, &value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
    }
    std::vector<long> size()
    {
        long naxes[2] = {0, 0};
        int status = 0;
        fits_get_img_size(f_, 2, naxes, &status);
        return {naxes[1], naxes[0]};  // rows, columns
    }
    template <typename T>
    std::vector<T> pixels(int type, long count)
    {
        std::vector<T> v(count);
        long first[2] = {1, 1};
        int status = 0;
        fits_read_pix(f_, type, first, count, nullptr, v.data(), nullptr, &status);
        EXPECT_EQ(status, 0);
        return v;
    }
    template <typename T>
    void write_pixels(int type, std::vector<T> v)
    {
        long first[2] = {1, 1};
        int status = 0;
        fits_write_pix(f_, type, first, static_cast<LONGLONG>(v.size()), v.data(), &status);
        EXPECT_EQ(status, 0);
    }

private:
    fitsfile *f_ = nullptr;
};

int run_tool(const std::string &args)
{
    return std::system((std::string(CRIDCALC_TOOL_PATH) + " " + args + " 2>/dev/null").c_str());
}

template <typename T>
void fill(T (&plane)[PLANE_ROWS][PLANE_COLS], const std::vector<T> &values, int cols)
{
    for (size_t i = 0; i < values.size(); ++i) plane[i / cols][i % cols] = values[i];
}

// The rectangle of a plane, row after row.
template <typename T>
std::vector<T> rectangle(const T (&plane)[PLANE_ROWS][PLANE_COLS], int rows, int cols)
{
    std::vector<T> v;
    for (int r = 0; r < rows; ++r) v.insert(v.end(), plane[r], plane[r] + cols);
    return v;
}

template <typename T>
void expect_same_bits(const std::vector<T> &host, const std::vector<T> &tool, const std::string &what)
{
    ASSERT_EQ(host.size(), tool.size()) << what;
    EXPECT_EQ(std::memcmp(host.data(), tool.data(), host.size() * sizeof(T)), 0) << what;
}

struct Case {
    const char *name;
    const char *simulate_options;
    const char *run_options;
    bool zeroth_read_triggers;
};

class ToolMatchesHost : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/cridcalc-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sets the trigger bit in the first read after the zeroth read of every
    // third pixel and enables the substitution in the header.
    void add_zeroth_read_triggers(const std::string &path, int reads)
    {
        Fits f(path, READWRITE);
        f.primary();
        f.set_key<int>("ZREADSW", TLOGICAL, 1);
        f.set_key<double>("ZREADTIM", TDOUBLE, 12.345678901);
        f.to("DQ", reads - 1);
        const auto size = f.size();
        auto dq = f.pixels<int16_t>(TSHORT, size[0] * size[1]);
        for (size_t i = 0; i < dq.size(); i += 3) dq[i] |= ZREAD_TRIGGER_FLAG;
        f.write_pixels(TSHORT, dq);
    }

    std::string dir_;
};

TEST_P(ToolMatchesHost, ResultsAreBitForBitTheHostResults)
{
    const Case &c = GetParam();
    const int reads = 7, rows = 21, cols = 17;
    const std::string in = dir_ + "/in.fits", out = dir_ + "/out.fits";
    ASSERT_EQ(run_tool("simulate " + in + " --reads 7 --size 21x17 --seed 11 --jump-fraction 0.3 "
                       "--spike-fraction 0.3 --flag-fraction 0.03 " + c.simulate_options),
              0);
    if (c.zeroth_read_triggers) add_zeroth_read_triggers(in, reads);
    ASSERT_EQ(run_tool("run " + in + " " + out + " " + c.run_options), 0);

    // The records, from the input file and the options, as a host builds them.
    Fits input(in, READONLY);
    input.primary();
    testhost::Records rec(reads);
    ExposureInfo &info = rec.info();
    info.sample_count = reads;
    info.readout_mode = std::strstr(c.run_options, "--mode single") ? 1 : MULTI_SAMPLE_MODE;
    info.data_units = input.text("DATAUNIT") == "RATE" ? UNITS_RATE : UNITS_COUNTS;
    info.reject_threshold = static_cast<float>(input.key<double>("CRTHRESH", TDOUBLE));
    if (const char *t = std::strstr(c.run_options, "--threshold ")) info.reject_threshold = std::strtof(t + 12, nullptr);
    info.reject_first = static_cast<int16_t>(input.key<int>("CRREJFST", TINT));
    if (const char *r = std::strstr(c.run_options, "--reject-first ")) info.reject_first = std::atoi(r + 15);
    info.zread_switch = input.key<int>("ZREADSW", TLOGICAL) ? 1 : 0;
    info.zread_time = input.key<double>("ZREADTIM", TDOUBLE);
    const int16_t step_before = info.step_performed;
    for (int g = 0; g < reads; ++g) {
        ImageGroup &group = rec.group(g);
        input.to("SCI", g + 1), fill(group.sci, input.pixels<float>(TFLOAT, rows * cols), cols);
        input.to("ERR", g + 1), fill(group.err, input.pixels<float>(TFLOAT, rows * cols), cols);
        input.to("DQ", g + 1), fill(group.dq, input.pixels<int16_t>(TSHORT, rows * cols), cols);
        input.to("TIME", g + 1), fill(group.time, input.pixels<float>(TFLOAT, rows * cols), cols);
    }
    rec.group(0).row_count = rows;
    rec.group(0).col_count = cols;
    ASSERT_EQ(rec.call(), 0);

    Fits output(out, READONLY);
    output.primary();
    EXPECT_EQ(static_cast<float>(output.key<double>("CRTHRESH", TDOUBLE)), info.reject_threshold);
    const bool multi = info.readout_mode == MULTI_SAMPLE_MODE;
    EXPECT_EQ(output.key<int>("CRSTEP", TLOGICAL) != 0, multi);
    EXPECT_EQ(info.step_performed, multi ? step_before : 0);
    const long n = rows * cols;
    if (multi) {  // the single-read path leaves the output group alone
        const ImageGroup &o = rec.out();
        output.to("SCI", 0), expect_same_bits(rectangle(o.sci, rows, cols), output.pixels<float>(TFLOAT, n), "SCI");
        output.to("ERR", 0), expect_same_bits(rectangle(o.err, rows, cols), output.pixels<float>(TFLOAT, n), "ERR");
        output.to("TIME", 0), expect_same_bits(rectangle(o.time, rows, cols), output.pixels<float>(TFLOAT, n), "TIME");
        output.to("DQ", 0), expect_same_bits(rectangle(o.dq, rows, cols), output.pixels<int16_t>(TSHORT, n), "DQ");
        output.to("SAMP", 0), expect_same_bits(rectangle(o.samp, rows, cols), output.pixels<int16_t>(TSHORT, n), "SAMP");
    }
    if (c.zeroth_read_triggers) {  // the case reaches the substitution
        int substituted = 0;
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < cols; ++col)
                substituted += rec.out().samp[r][col] == 1 && rec.out().time[r][col] == 12.345678901f;
        EXPECT_GT(substituted, n / 4);
    }
    for (int g = 0; g < reads; ++g) {
        output.to("DQ", g + 1);
        expect_same_bits(rectangle(rec.group(g).dq, rows, cols), output.pixels<int16_t>(TSHORT, n),
                         "DQ," + std::to_string(g + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exposures, ToolMatchesHost,
    ::testing::Values(Case{"counts_default_threshold", "--units counts", "", false},
                      Case{"rate_with_options", "--units rate --threshold 6", "--threshold 3.5 --reject-first 1", false},
                      Case{"zeroth_read_substitution", "--units counts --threshold 4.5", "", true},
                      Case{"single_read_mode", "", "--mode single", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
