// The tool's results equal, bit for bit, those of the test host for the
// same exposure: the test reads the tool's input file with its own CFITSIO
// code, builds the records in the test host (opaque bytes and the planes
// outside the rectangle full of junk), calls the library and compares every
// result plane and every read's dq plane with the tool's output file.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cridcalc/arrays.h"
#include "test_host.h"

namespace {

namespace fs = std::filesystem;

// Owns one open FITS file. The key and pixel methods act on the current HDU, so to() or primary()
// has to come first. A new status of 0 is passed to each CFITSIO call, because CFITSIO functions
// return at once when handed an earlier error.
class Fits {
public:
    Fits(const std::string &path, int mode)
    {
        int status = 0;
        // The diskfile variant takes the path literally, without CFITSIO's extended file name
        // syntax.
        fits_open_diskfile(&f_, path.c_str(), mode, &status);
        if (status) ADD_FAILURE() << "cannot open " << path;
    }
    ~Fits()
    {
        int status = 0;
        // Closing flushes what was written, so a file edited through this class is complete for
        // the tool once the object has gone out of scope.
        fits_close_file(f_, &status);
    }
    void to(const char *name, int ver)
    {
        int status = 0;
        // Finds an extension by EXTNAME and EXTVER. With version 0 CFITSIO ignores EXTVER and
        // takes the first extension of that name, which is how the tests reach the result planes,
        // as opposed to the planes of read 1 and up.
        fits_movnam_hdu(f_, IMAGE_HDU, const_cast<char *>(name), ver, &status);
        // A failed assertion leaves this method but not the calling test, which goes on with its
        // next statement.
        ASSERT_EQ(status, 0) << name << "," << ver;
    }
    void primary()
    {
        int status = 0;
        fits_movabs_hdu(f_, 1, nullptr, &status);
    }
    // T has to fit the CFITSIO type code, since the value travels through an untyped pointer: int
    // for TLOGICAL and TINT, double for TDOUBLE. If the key cannot be read, the failure is
    // recorded and the test continues.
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
        // Replaces the key if the header has it and appends it otherwise.
        fits_update_key(f_, type, name, &value, nullptr, &status);
        EXPECT_EQ(status, 0) << name;
    }
    std::vector<long> size()
    {
        // FITS puts the fastest-varying axis first, so naxes[0] is the number of columns. An image
        // 17 wide and 21 high comes back as {21, 17}.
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
        // The null pointer for the null value turns off CFITSIO's check for undefined pixels, so
        // NaNs arrive as stored, as a comparison of bits requires. Pixel coordinates start at 1,
        // and the values come row after row.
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

// Gives the raw status of std::system, which the tests compare with 0. The shell splits args, so
// options are separated by spaces, and the tool's stderr is dropped.
int run_tool(const std::string &args)
{
    return std::system((std::string(CRIDCALC_TOOL_PATH) + " " + args + " 2>/dev/null").c_str());
}

// Writes the top left rectangle and leaves the rest of the plane as it was, so the junk outside
// stays in place. With 17 columns, value 20 goes to row 1, column 3.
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

// Compares bytes, not numbers: NaNs with the same bits count as equal, while 0.0 and -0.0 differ,
// the reverse of what == gives. The size check comes first so that memcmp does not read past the
// shorter vector.
template <typename T>
void expect_same_bits(const std::vector<T> &host, const std::vector<T> &tool, const std::string &what)
{
    ASSERT_EQ(host.size(), tool.size()) << what;
    EXPECT_EQ(std::memcmp(host.data(), tool.data(), host.size() * sizeof(T)), 0) << what;
}

// The run options serve twice: they go to the tool as text, and the test body searches the same
// text to set up the library's settings. An option that the body does not look for would reach the
// tool alone.
struct Case {
    const char *name;
    const char *simulate_options;
    const char *run_options;
    bool zeroth_read_triggers;
};

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/cridcalc-host-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
        else ADD_FAILURE() << "cannot create a temporary folder";
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class ToolMatchesHost : public ::testing::TestWithParam<Case> {
protected:

    // Sets the trigger bit in the first read after the zeroth read of every
    // third pixel and enables the substitution in the header.
    void add_zeroth_read_triggers(const std::string &path, int reads)
    {
        Fits f(path, READWRITE);
        f.primary();
        f.set_key<int>("ZREADSW", TLOGICAL, 1);
        f.set_key<double>("ZREADTIM", TDOUBLE, 12.345678901);
        // Reads are numbered from the last, so the zeroth read has EXTVER reads and the one after
        // it reads - 1: with 7 reads, 7 and 6.
        f.to("DQ", reads - 1);
        const auto size = f.size();
        auto dq = f.pixels<int16_t>(TSHORT, size[0] * size[1]);
        // For 21 x 17 = 357 pixels this marks 119. The bit is added with OR, so flags that the
        // simulation set stay.
        for (size_t i = 0; i < dq.size(); i += 3) dq[i] |= ZREAD_TRIGGER_FLAG;
        f.write_pixels(TSHORT, dq);
    }

    // Declared before dir_, which copies its path: members are initialised in the order of
    // declaration.
    TempFolder folder_;
    const std::string dir_ = folder_.path();
};

TEST_P(ToolMatchesHost, ResultsAreBitForBitTheHostResults)
{
    const Case &c = GetParam();
    // These repeat the --reads 7 and --size 17x21 of the command below, where the size is columns
    // x rows. Change both together.
    const int reads = 7, rows = 21, cols = 17;
    const std::string in = dir_ + "/in.fits", out = dir_ + "/out.fits";
    ASSERT_EQ(run_tool("simulate " + in + " --reads 7 --size 17x21 --seed 11 --jump-fraction 0.3 "
                       "--spike-fraction 0.3 --flag-fraction 0.03 " + c.simulate_options),
              0);
    // Edits the input before the tool runs and before the test reads it, so both sides see the
    // same triggers.
    if (c.zeroth_read_triggers) add_zeroth_read_triggers(in, reads);
    ASSERT_EQ(run_tool("run " + in + " " + out + " " + c.run_options), 0);

    // The records, from the input file and the options, as a host builds them.
    Fits input(in, READONLY);
    input.primary();
    testhost::Records rec(reads);
    ExposureInfo &info = rec.info();
    cridcalc_settings settings = cridcalc_default_settings();
    settings.readout_mode = std::strstr(c.run_options, "--mode single") ? 1 : MULTI_SAMPLE_MODE;
    settings.data_units = input.text("DATAUNIT") == "RATE" ? UNITS_RATE : UNITS_COUNTS;
    // The header's value is taken first and then replaced by the option if there is one, the
    // precedence the tool's options have. In the rate case the header says 6 and the run 3.5, so
    // 3.5 counts.
    settings.reject_threshold = static_cast<float>(input.key<double>("CRTHRESH", TDOUBLE));
    // 12 is the length of "--threshold " with its space. strtof stops at the next blank, so
    // further options may follow.
    if (const char *t = std::strstr(c.run_options, "--threshold ")) settings.reject_threshold = std::strtof(t + 12, nullptr);
    settings.reject_first = static_cast<int16_t>(input.key<int>("CRREJFST", TINT));
    // 15 is the length of "--reject-first " with its space.
    if (const char *r = std::strstr(c.run_options, "--reject-first ")) settings.reject_first = std::atoi(r + 15);
    settings.zread_switch = input.key<int>("ZREADSW", TLOGICAL) ? 1 : 0;
    settings.zread_time = input.key<double>("ZREADTIM", TDOUBLE);
    cridcalc_settings_to_info(&settings, reads, &info);
    // Taken after the settings are stored and before the call, so that the check below can tell
    // whether the library changed it.
    const int16_t step_before = info.step_performed;
    for (int g = 0; g < reads; ++g) {
        ImageGroup &group = rec.group(g);
        // Group g holds EXTVER g + 1, so group 0 is the last read and group 6 the zeroth. The
        // comma operator makes the move to the HDU happen before its pixels are read.
        input.to("SCI", g + 1), fill(group.sci, input.pixels<float>(TFLOAT, rows * cols), cols);
        input.to("ERR", g + 1), fill(group.err, input.pixels<float>(TFLOAT, rows * cols), cols);
        input.to("DQ", g + 1), fill(group.dq, input.pixels<int16_t>(TSHORT, rows * cols), cols);
        input.to("TIME", g + 1), fill(group.time, input.pixels<float>(TFLOAT, rows * cols), cols);
    }
    // The rectangle's size is set in group 0 alone. It has to be there before the call, since the
    // planes beyond it hold junk.
    rec.group(0).row_count = rows;
    rec.group(0).col_count = cols;
    ASSERT_EQ(rec.call(), 0);

    Fits output(out, READONLY);
    output.primary();
    // Compared with the record after the call, not with the setting passed in. The key is read as
    // a double and narrowed to float to match the field.
    EXPECT_EQ(static_cast<float>(output.key<double>("CRTHRESH", TDOUBLE)), info.reject_threshold);
    const bool multi = info.readout_mode == MULTI_SAMPLE_MODE;
    EXPECT_EQ(output.key<int>("CRSTEP", TLOGICAL) != 0, multi);
    // In multi-sample mode the library leaves this field as it was; in single-read mode it becomes
    // 0, and the tool writes CRSTEP as false.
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
        // 119 pixels carry the trigger and n / 4 is 89, so the check leaves room for triggered
        // pixels that do not take the zeroth read.
        EXPECT_GT(substituted, n / 4);
    }
    // Outside the branch above, so the flags of the reads are compared in single-read mode too.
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

// Exposures of sizes that are no multiple of 256, written by astropy: every
// pixel of the tool's output equals what the library gives it in ordinary
// 256 x 256 records, tile by tile.
struct SizeCase {
    const char *name;
    int rows, cols, reads;
    // The first goes to the Python writer and the second to the tool. Of the run options the test
    // body recognises just "--reject-first 1".
    const char *writer_options, *run_options;
};

class AnySizeMatchesHost : public ::testing::TestWithParam<SizeCase> {
protected:
    TempFolder folder_;
    const std::string dir_ = folder_.path();
};

struct Planes {
    std::vector<std::vector<float>> sci, err, time;  // per group, rows x cols
    std::vector<std::vector<int16_t>> dq;
};

// Leaves the file at the last TIME extension, so a caller has to go back to the primary HDU before
// it reads header keys.
Planes read_groups(Fits &f, int reads, long n)
{
    Planes p;
    for (int g = 0; g < reads; ++g) {
        f.to("SCI", g + 1), p.sci.push_back(f.pixels<float>(TFLOAT, n));
        f.to("ERR", g + 1), p.err.push_back(f.pixels<float>(TFLOAT, n));
        f.to("DQ", g + 1), p.dq.push_back(f.pixels<int16_t>(TSHORT, n));
        f.to("TIME", g + 1), p.time.push_back(f.pixels<float>(TFLOAT, n));
    }
    return p;
}

// Copies a tile out of the full image into the corner of a record plane. Here cols is the width of
// the image and tcols that of the tile. For the tile at row 256, column 512 of a 300 x 700 image,
// the first pixel is value 256 * 700 + 512 = 179712.
template <typename T>
void put_tile(T (&plane)[PLANE_ROWS][PLANE_COLS], const std::vector<T> &all, int cols, int r0, int c0, int rows, int tcols)
{
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < tcols; ++c) plane[r][c] = all[static_cast<size_t>(r0 + r) * cols + c0 + c];
}

// Cuts the same tile as a flat vector, row after row, the layout rectangle() gives, so the two can
// be compared directly.
template <typename T>
std::vector<T> tile_of(const std::vector<T> &all, int cols, int r0, int c0, int rows, int tcols)
{
    std::vector<T> v;
    for (int r = 0; r < rows; ++r)
        v.insert(v.end(), all.begin() + (static_cast<size_t>(r0 + r) * cols + c0),
                 all.begin() + (static_cast<size_t>(r0 + r) * cols + c0 + tcols));
    return v;
}

TEST_P(AnySizeMatchesHost, EveryTileIsBitForBitTheHostResult)
{
    const SizeCase &c = GetParam();
    const std::string in = dir_ + "/in.fits", out = dir_ + "/out.fits";
    const std::string writer = std::string("/usr/bin/python3 ") + CRIDCALC_TEST_SOURCE_DIR + "/astropy_exposure.py ";
    ASSERT_EQ(std::system((writer + in + " " + std::to_string(c.rows) + " " + std::to_string(c.cols) + " " +
                           std::to_string(c.reads) + " 5 " + c.writer_options).c_str()),
              0);
    ASSERT_EQ(run_tool("run " + in + " " + out + " " + c.run_options), 0);

    Fits input(in, READONLY), output(out, READONLY);
    const long n = static_cast<long>(c.rows) * c.cols;
    const Planes p = read_groups(input, c.reads, n);
    input.primary();
    const bool rate = input.text("DATAUNIT") == "RATE";
    const bool zread = input.key<int>("ZREADSW", TLOGICAL) != 0;
    const double zread_time = input.key<double>("ZREADTIM", TDOUBLE);
    std::vector<std::vector<float>> result_f;
    std::vector<std::vector<int16_t>> result_s, dq_out;
    // The order of names fixes the indices used in the loop: result_f holds SCI, ERR, TIME and
    // result_s holds DQ, SAMP.
    for (const char *name : {"SCI", "ERR", "TIME"}) output.to(name, 0), result_f.push_back(output.pixels<float>(TFLOAT, n));
    for (const char *name : {"DQ", "SAMP"}) output.to(name, 0), result_s.push_back(output.pixels<int16_t>(TSHORT, n));
    for (int g = 0; g < c.reads; ++g) output.to("DQ", g + 1), dq_out.push_back(output.pixels<int16_t>(TSHORT, n));

    int substituted = 0;
    for (int r0 = 0; r0 < c.rows; r0 += PLANE_ROWS)
        for (int c0 = 0; c0 < c.cols; c0 += PLANE_COLS) {
            // Tiles at the lower and right edges are cut short. A 300 x 700 image gives rows of
            // 256 and 44 and columns of 256, 256 and 188, six tiles in all.
            const int rows = std::min(PLANE_ROWS, c.rows - r0), cols = std::min(PLANE_COLS, c.cols - c0);
            // New records for each tile, so nothing the library wrote for one tile can reach the
            // next.
            testhost::Records rec(c.reads);
            cridcalc_settings settings = cridcalc_default_settings();
            settings.data_units = rate ? UNITS_RATE : UNITS_COUNTS;
            // The threshold stays at the library's default. A case that uses another one would
            // need it set here as well.
            settings.reject_first = std::strstr(c.run_options, "--reject-first 1") ? 1 : 0;
            settings.zread_switch = zread ? 1 : 0;
            settings.zread_time = zread_time;
            cridcalc_settings_to_info(&settings, c.reads, &rec.info());
            for (int g = 0; g < c.reads; ++g) {
                ImageGroup &group = rec.group(g);
                put_tile(group.sci, p.sci[g], c.cols, r0, c0, rows, cols);
                put_tile(group.err, p.err[g], c.cols, r0, c0, rows, cols);
                put_tile(group.dq, p.dq[g], c.cols, r0, c0, rows, cols);
                put_tile(group.time, p.time[g], c.cols, r0, c0, rows, cols);
            }
            rec.group(0).row_count = static_cast<int16_t>(rows);
            rec.group(0).col_count = static_cast<int16_t>(cols);
            ASSERT_EQ(rec.call(), 0);
            const std::string at = " of the tile at " + std::to_string(r0) + "," + std::to_string(c0);
            const ImageGroup &o = rec.out();
            expect_same_bits(rectangle(o.sci, rows, cols), tile_of(result_f[0], c.cols, r0, c0, rows, cols), "SCI" + at);
            expect_same_bits(rectangle(o.err, rows, cols), tile_of(result_f[1], c.cols, r0, c0, rows, cols), "ERR" + at);
            expect_same_bits(rectangle(o.time, rows, cols), tile_of(result_f[2], c.cols, r0, c0, rows, cols), "TIME" + at);
            expect_same_bits(rectangle(o.dq, rows, cols), tile_of(result_s[0], c.cols, r0, c0, rows, cols), "DQ" + at);
            expect_same_bits(rectangle(o.samp, rows, cols), tile_of(result_s[1], c.cols, r0, c0, rows, cols), "SAMP" + at);
            for (int g = 0; g < c.reads; ++g)
                expect_same_bits(rectangle(rec.group(g).dq, rows, cols), tile_of(dq_out[g], c.cols, r0, c0, rows, cols),
                                 "DQ," + std::to_string(g + 1) + at);
            // Added up over the tiles, because a small one, such as the 1 x 1 corner of the 513 x
            // 257 case, may have no such pixel.
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < cols; ++col) substituted += o.samp[r][col] == 1 && rec.info().zread_switch;
        }
    if (zread) {
        EXPECT_GT(substituted, 0);  // the case reaches the substitution
    }
}

// The sizes cover cut tiles in both directions: 1000 columns end in a tile of 232, and 513 x 257
// leaves a single row and a single column over.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AnySizeMatchesHost,
    ::testing::Values(SizeCase{"one_row_of_1000", 1, 1000, 5, "", "--reject-first 1"},
                      SizeCase{"rows_300_cols_700", 300, 700, 4, "--rate --zread", "--reject-first 1"},
                      SizeCase{"rows_513_cols_257", 513, 257, 6, "--zread", ""},
                      // One tile column: read straight into the records, strip by strip.
                      SizeCase{"rows_600_cols_40", 600, 40, 5, "--rate --zread", "--reject-first 1"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
