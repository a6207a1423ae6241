// The file layer through its C interface: an exposure written from arrays
// and streamed back through the tile callback gives the array interface's
// bits on the same arrays (two tile columns, so that tiles narrower than
// the file come from the layer's strip); an open file keeps reading the
// file it opened when another takes its path; calls outside the file are
// refused with their status and a text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cridcalc/files.h"

namespace {

constexpr int64_t READS = 4, ROWS = 5, COLS = 300;
constexpr int64_t N = READS * ROWS * COLS, PIXELS = ROWS * COLS;

struct Arrays {
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
};

// Ramps of 3 counts per second with a jump in every seventh pixel.
Arrays ramps()
{
    Arrays a{std::vector<float>(N), std::vector<float>(N, 2.0f), std::vector<float>(N), std::vector<int16_t>(N, 0)};
    for (int64_t k = 0; k < READS; ++k)
        for (int64_t p = 0; p < PIXELS; ++p) {
            const int64_t i = k * PIXELS + p;
            a.time[i] = 10.0f * static_cast<float>(k + 1);
            a.sci[i] = 3.0f * a.time[i] + static_cast<float>(p % 5) + (p % 7 == 0 && k >= 2 ? 400.0f : 0.0f);
        }
    a.dq[PIXELS + 3] = 0x0004;
    return a;
}

template <typename T>
cridcalc_array3 stack(std::vector<T> &v)
{
    const auto e = static_cast<ptrdiff_t>(sizeof(T));
    return {v.data(), {PIXELS * e, COLS * e, e}};
}

template <typename T>
cridcalc_array2 image(std::vector<T> &v)
{
    const auto e = static_cast<ptrdiff_t>(sizeof(T));
    return {v.data(), {COLS * e, e}};
}

struct Results {
    std::vector<float> sci = std::vector<float>(PIXELS), err = std::vector<float>(PIXELS),
                       time = std::vector<float>(PIXELS);
    std::vector<int16_t> dq = std::vector<int16_t>(PIXELS), samp = std::vector<int16_t>(PIXELS),
                         sample_dq = std::vector<int16_t>(N);
};

// The run of the tile callbacks: tiles from the file, results into planes.
struct Stream {
    cridcalc_file *file;
    Results results;
};

int load(const cridcalc_tile *t, void *user) { return cridcalc_file_load_tile(t, static_cast<Stream *>(user)->file); }

// Copies a tile's results to their places in whole-exposure planes.
int store(const cridcalc_tile *t, void *user)
{
    auto &r = static_cast<Stream *>(user)->results;
    const auto put = [&](const cridcalc_array2 &from, auto &to, size_t e) {
        for (int64_t row = 0; row < t->rows; ++row)
            std::memcpy(reinterpret_cast<char *>(to.data()) + ((t->row0 + row) * COLS + t->col0) * e,
                        static_cast<const char *>(from.data) + row * from.stride[0], static_cast<size_t>(t->cols) * e);
    };
    put(t->out.sci, r.sci, 4), put(t->out.err, r.err, 4), put(t->out.time, r.time, 4);
    put(t->out.dq, r.dq, 2), put(t->out.samp, r.samp, 2);
    for (int64_t k = 0; k < t->reads; ++k) {
        const auto &s = t->out.sample_dq;
        cridcalc_array2 plane{static_cast<char *>(s.data) + k * s.stride[0], {s.stride[1], s.stride[2]}};
        std::vector<int16_t> whole(PIXELS);
        std::memcpy(whole.data(), r.sample_dq.data() + k * PIXELS, PIXELS * 2);
        put(plane, whole, 2);
        std::memcpy(r.sample_dq.data() + k * PIXELS, whole.data(), PIXELS * 2);
    }
    return 0;
}

template <typename T>
bool same_bits(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = (std::filesystem::temp_directory_path() / ("cridcalc-files-" + std::to_string(getpid()) + ".fits")).string();
        const cridcalc_inputs in{stack(a_.sci), stack(a_.err), stack(a_.dq), stack(a_.time)};
        cridcalc_files_outcome o;
        ASSERT_EQ(cridcalc_file_write_exposure(path_.c_str(), 1, &shape_, &settings_, CRIDCALC_FILE_HAS_UNITS, &in, &o),
                  CRIDCALC_FILES_OK)
            << o.text;
        ASSERT_EQ(cridcalc_file_open(path_.c_str(), 0, &file_, &info_, &o), CRIDCALC_FILES_OK) << o.text;
    }
    void TearDown() override
    {
        cridcalc_file_close(file_);
        std::filesystem::remove(path_);
    }

    Arrays a_ = ramps();
    cridcalc_shape shape_{READS, ROWS, COLS};
    cridcalc_settings settings_ = cridcalc_default_settings();
    std::string path_;
    cridcalc_file *file_ = nullptr;
    cridcalc_file_info info_{};
};

TEST_F(FileLayer, TilesLoadedFromTheFileGiveTheArraysBits)
{
    EXPECT_EQ(info_.shape.reads, READS);
    EXPECT_EQ(info_.shape.cols, COLS);
    EXPECT_EQ(info_.settings_given, CRIDCALC_FILE_HAS_UNITS);
    Stream stream{file_, {}};
    cridcalc_outcome o;
    ASSERT_EQ(cridcalc_fit_tiles(&shape_, &settings_, load, store, &stream, nullptr, nullptr, &o), CRIDCALC_ARRAYS_OK)
        << o.text;
    Results expected;
    const cridcalc_inputs in{stack(a_.sci), stack(a_.err), stack(a_.dq), stack(a_.time)};
    const cridcalc_outputs out{image(expected.sci), image(expected.err), image(expected.dq),
                               image(expected.samp), image(expected.time), stack(expected.sample_dq)};
    ASSERT_EQ(cridcalc_fit_arrays(&shape_, &in, &settings_, &out, nullptr, nullptr, &o), CRIDCALC_ARRAYS_OK) << o.text;
    const Results &got = stream.results;
    EXPECT_TRUE(same_bits(got.sci, expected.sci));
    EXPECT_TRUE(same_bits(got.err, expected.err));
    EXPECT_TRUE(same_bits(got.time, expected.time));
    EXPECT_TRUE(same_bits(got.dq, expected.dq));
    EXPECT_TRUE(same_bits(got.samp, expected.samp));
    EXPECT_TRUE(same_bits(got.sample_dq, expected.sample_dq));
    EXPECT_GT(std::count(got.samp.begin(), got.samp.end(), READS - 2), 0);  // the jumps were found
}

TEST_F(FileLayer, AnOpenFileIsReadFromItsOwnOpeningWhateverThePathBecomes)
{
    // Another exposure put in the file's place after the open.
    Arrays other = ramps();
    for (float &v : other.sci) v += 1000.0f;
    const std::string swapped = path_ + ".other";
    const cridcalc_inputs in{stack(other.sci), stack(other.err), stack(other.dq), stack(other.time)};
    cridcalc_files_outcome o;
    ASSERT_EQ(cridcalc_file_write_exposure(swapped.c_str(), 1, &shape_, &settings_, CRIDCALC_FILE_HAS_UNITS, &in, &o),
              CRIDCALC_FILES_OK)
        << o.text;
    std::filesystem::rename(swapped, path_);
    std::vector<float> plane(PIXELS);
    for (int64_t k = 0; k < READS; ++k) {
        ASSERT_EQ(cridcalc_file_read_rows(file_, CRIDCALC_FILE_SCI, k, 0, ROWS, plane.data(), COLS * 4, &o),
                  CRIDCALC_FILES_OK)
            << o.text;
        EXPECT_EQ(std::memcmp(plane.data(), a_.sci.data() + k * PIXELS, PIXELS * 4), 0) << "read " << k;
    }
}

TEST_F(FileLayer, CallsOutsideTheFileAreRefusedWithTheirStatusAndText)
{
    std::vector<float> row(COLS);
    const ptrdiff_t stride = COLS * 4;
    struct Case {
        int32_t plane;
        int64_t read, row0, rows;
        int32_t status;
    } cases[] = {
        {99, 0, 0, 1, CRIDCALC_FILES_E_ARGUMENT},                      // no such plane
        {CRIDCALC_FILE_SCI, READS, 0, 1, CRIDCALC_FILES_E_ARGUMENT},   // no such read
        {CRIDCALC_FILE_SCI, 0, ROWS, 1, CRIDCALC_FILES_E_ARGUMENT},    // rows beyond the images
        {CRIDCALC_FILE_RESULT_SCI, 0, 0, 1, CRIDCALC_FILES_E_LAYOUT},  // an exposure holds no results
        {CRIDCALC_FILE_TRUE_RATE, 0, 0, 1, CRIDCALC_FILES_E_LAYOUT},   // nor truth
    };
    for (const Case &c : cases) {
        cridcalc_files_outcome o;
        EXPECT_EQ(cridcalc_file_read_rows(file_, c.plane, c.read, c.row0, c.rows, row.data(), stride, &o), c.status);
        EXPECT_EQ(o.status, c.status);
        EXPECT_GT(std::strlen(o.text), 0u);
    }
    cridcalc_files_outcome o;
    cridcalc_file *none = nullptr;
    EXPECT_EQ(cridcalc_file_open("/nonexistent/exposure.fits", 0, &none, nullptr, &o), CRIDCALC_FILES_E_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(o.text, "/nonexistent/exposure.fits: no such file");
    std::set<std::string> texts;
    for (int32_t status = CRIDCALC_FILES_OK; status <= CRIDCALC_FILES_E_RESOURCES; ++status)
        texts.insert(cridcalc_files_strerror(status));
    EXPECT_EQ(texts.size(), static_cast<size_t>(CRIDCALC_FILES_E_RESOURCES + 1));
    EXPECT_EQ(texts.count(cridcalc_files_strerror(-1)), 0u);
}

// Names where only some bytes may go: every \xHH stands for the byte HH.
TEST(PrintableName, KeepsWhatMayGoAndEscapesTheRest)
{
    struct Case {
        const char *name, *utf8, *ascii;
    } cases[] = {
        {"plain-name_1.fits", "plain-name_1.fits", "plain-name_1.fits"},
        {"a\\b", "a\\x5Cb", "a\\x5Cb"},                          // the backslash itself
        {"tab\there\x7f", "tab\\x09here\\x7F", "tab\\x09here\\x7F"},  // control bytes, DEL
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xC3\\xA9"},              // valid UTF-8: kept unless ASCII only
        {"\xe2\x82\xac\xf0\x9f\x94\xad", "\xe2\x82\xac\xf0\x9f\x94\xad", "\\xE2\\x82\\xAC\\xF0\\x9F\\x94\\xAD"},
        {"caf\xe9", "caf\\xE9", "caf\\xE9"},                      // Latin-1, not UTF-8
        {"\xc0\x80", "\\xC0\\x80", "\\xC0\\x80"},                // an overlong NUL
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},    // a surrogate
        {"\xc2\x85", "\\xC2\\x85", "\\xC2\\x85"},                // a C1 control
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"end\xe2\x82", "end\\xE2\\x82", "end\\xE2\\x82"},          // cut short
    };
    for (const Case &c : cases)
        for (const auto &[ascii_only, expected] : {std::pair{0, c.utf8}, std::pair{1, c.ascii}}) {
            char out[128];
            EXPECT_EQ(cridcalc_files_printable_name(c.name, ascii_only, out, sizeof out), std::strlen(expected));
            EXPECT_STREQ(out, expected) << c.name << " ascii_only " << ascii_only;
        }
    char short_out[4];
    EXPECT_EQ(cridcalc_files_printable_name("a\\b", 0, short_out, sizeof short_out), 6u);  // the whole length
    EXPECT_STREQ(short_out, "a\\x");
}

}  // namespace
