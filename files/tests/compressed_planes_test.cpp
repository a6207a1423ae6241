// Exposures whose planes CFITSIO tile-compressed (as fpack does) read back
// with the bits of the plain file they came from, every plane through the
// layer's helper process: lossless GZIP of both kinds, and the images only
// tiled, uncompressed, that `fpack -d` writes with ZDITHER0 = 0.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cridcalc/files.h"

namespace {

// Writes a small exposure with the layer's own writer, has CFITSIO repack it by three methods, and
// compares the planes read through the C interface before and after. The plain file's planes are
// collected once and serve as the reference for each method. The work files share one folder,
// which the test deletes at its end.
constexpr int64_t READS = 3, ROWS = 6, COLS = 7, PIXELS = ROWS * COLS;

// The process id in the name keeps test processes that run at the same time out of each other's
// files.
std::string folder()
{
    const auto dir = std::filesystem::temp_directory_path() / ("cridcalc-compressed-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

void write_plain(const std::string &path)
{
    std::vector<float> sci(READS * PIXELS), err(READS * PIXELS, 3.0f), time(READS * PIXELS);
    std::vector<int16_t> dq(READS * PIXELS, 0);
    for (int64_t i = 0; i < READS * PIXELS; ++i) {
        time[i] = 10.0f * static_cast<float>(i / PIXELS + 1);
        // Steps of 0.37 give fractions that binary floats cannot hold exactly, so rounding by a
        // lossy packing would show. Sample 45 lies in read 1 (45 / 42), with TIME 20 and 45 % 11 =
        // 1, hence SCI 50.37.
        sci[i] = 2.5f * time[i] + 0.37f * static_cast<float>(i % 11);
    }
    dq[5] = 4;
    // Strides are in bytes, to the next read, row and column: 168, 28 and 4 for floats, 84, 14 and
    // 2 for DQ.
    const auto stack = [](auto &v, ptrdiff_t e) { return cridcalc_array3{v.data(), {PIXELS * e, COLS * e, e}}; };
    const cridcalc_shape shape{READS, ROWS, COLS};
    const cridcalc_settings settings = cridcalc_default_settings();
    const cridcalc_inputs in{stack(sci, 4), stack(err, 4), stack(dq, 2), stack(time, 4)};
    cridcalc_files_outcome o;
    ASSERT_EQ(cridcalc_file_write_exposure(path.c_str(), 1, &shape, &settings, CRIDCALC_FILE_HAS_UNITS, &in, &o),
              CRIDCALC_FILES_OK)
        << o.text;
}

// Every image extension compressed by CFITSIO with `method` as fpack does:
// GZIP with floats kept lossless; NOCOMPRESS keeps them as they are.
void compress(const std::string &plain, const std::string &packed, int method)
{
    fitsfile *in = nullptr, *out = nullptr;
    // CFITSIO calls do nothing once status is positive, so the one check at the end covers the
    // whole chain.
    int status = 0, count = 0, type = 0;
    fits_open_file(&in, plain.c_str(), READONLY, &status);
    fits_create_file(&out, packed.c_str(), &status);
    fits_get_num_hdus(in, &count, &status);
    fits_copy_hdu(in, out, 0, &status);
    for (int hdu = 2; hdu <= count; ++hdu) {
        fits_movabs_hdu(in, hdu, &type, &status);
        fits_set_compression_type(out, method, &status);
        // Level 0 turns quantization off; otherwise CFITSIO would turn the floats into scaled
        // integers before GZIP and their bits would change.
        if (method != NOCOMPRESS) fits_set_quantize_level(out, 0.0, &status);
        fits_img_compress(in, out, &status);
    }
    fits_close_file(out, &status);
    fits_close_file(in, &status);
    ASSERT_EQ(status, 0);
}

// The planes come in a fixed order, the reads of SCI first, then ERR, DQ and TIME: 12 vectors for
// 3 reads. EXPECT is used because ASSERT cannot leave a function that returns a value; a failed
// open leaves f null, which skips the reading.
std::vector<std::vector<unsigned char>> every_plane(const std::string &path)
{
    cridcalc_file *f = nullptr;
    cridcalc_file_info info{};
    cridcalc_files_outcome o;
    EXPECT_EQ(cridcalc_file_open(path.c_str(), 0, &f, &info, &o), CRIDCALC_FILES_OK) << o.text;
    std::vector<std::vector<unsigned char>> planes;
    for (int32_t p : {CRIDCALC_FILE_SCI, CRIDCALC_FILE_ERR, CRIDCALC_FILE_DQ, CRIDCALC_FILE_TIME})
        for (int64_t k = 0; f && k < info.shape.reads; ++k) {
            const int64_t e = p == CRIDCALC_FILE_DQ ? 2 : 4;
            planes.emplace_back(static_cast<size_t>(PIXELS * e));
            EXPECT_EQ(cridcalc_file_read_rows(f, p, k, 0, ROWS, planes.back().data(), COLS * e, &o), CRIDCALC_FILES_OK)
                << o.text;
        }
    cridcalc_file_close(f);
    return planes;
}

// ZDITHER0 of the second HDU.
long dither_seed(const std::string &path)
{
    fitsfile *f = nullptr;
    int status = 0, type = 0;
    // Stays -1 when a call fails or the key is absent, which the caller can tell from a stored 0.
    long seed = -1;
    fits_open_diskfile(&f, path.c_str(), READONLY, &status);
    fits_movabs_hdu(f, 2, &type, &status);
    fits_read_key(f, TLONG, "ZDITHER0", &seed, nullptr, &status);
    fits_close_file(f, &status);
    return seed;
}

TEST(CompressedPlanes, ReadWithTheBitsOfTheirPlainFile)
{
    const std::string dir = folder(), plain = dir + "/plain.fits";
    write_plain(plain);
    const auto expected = every_plane(plain);
    for (int method : {GZIP_1, GZIP_2, NOCOMPRESS}) {
        SCOPED_TRACE("compression " + std::to_string(method));
        const std::string packed = dir + "/packed-" + std::to_string(method) + ".fits";
        compress(plain, packed, method);
        // Confirms that CFITSIO wrote the seed of 0 this case is about, before the planes are
        // compared.
        if (method == NOCOMPRESS) {
            EXPECT_EQ(dither_seed(packed), 0);
        }
        EXPECT_EQ(every_plane(packed), expected);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
