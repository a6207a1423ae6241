// One pixel of an exposure or result file: its ramp, the fit result, and a
// picture of both.
#ifndef CRIDCALC_CLI_PIXEL_REPORT_H
#define CRIDCALC_CLI_PIXEL_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "exposure_file.h"

namespace cli {

struct RampPoint {
    int read, sample;  // EXTVER of the read, and the sample index (0 = zeroth read)
    float time, value, err;
    int16_t dq;      // as the file stores it
    int16_t fit_dq;  // after the step: for a result file the stored word, else the one the step left
};

// A pixel as the user named it: by row and column from 0 (--pixel), or by
// X and Y from 1 as FITS viewers show it (--xy, X the column).
struct PixelName {
    int row, col;
    bool as_xy;

    // "row 12, column 40" or "X,Y 41,13".
    std::string text() const;
    // The pixel in the other form.
    PixelName other() const { return {row, col, !as_xy}; }
    // The pixels of images of that size, in this form: "rows 0 to 3, columns 0 to 4".
    std::string extent(int rows, int cols) const;
};

struct PixelFit {
    float sci, err, time;  // as the output group holds them
    int16_t dq, samp;
    float rate, rate_sigma;  // the slope in counts per second, and its sigma
};

// How the fit treated a sample.
enum class SampleRole { zeroth, used, spike, jump, stitched };

struct PixelView {
    std::string path;
    PixelName pixel;
    Units units;
    bool fitted_now;  // the file held no results: the library fitted the pixel just now
    std::vector<RampPoint> ramp;  // sample 0 first
    PixelFit fit;
    std::vector<SampleRole> roles;  // per sample
    bool roles_certain;             // false if a result file's results differ from a fit of its reads now
    bool substituted;               // the result is the zeroth read's (no fit)
};

// Reads the pixel from the file at path, its row of every plane and no
// more; fits it alone through the library when the file holds no results.
// Throws FileError, in the pixel's own form, for a pixel outside the images.
PixelView view_pixel(const std::string &path, const PixelName &pixel);

// Flag bits by name ("-" for none), as a user reads them.
std::string flag_names(int16_t dq);

void print_pixel(const PixelView &view);

// Writes a PNG of the ramp: samples against time, rejected ones marked by
// kind, the fitted slope drawn through each run of samples between jumps.
void plot_pixel(const PixelView &view, const std::string &png_path, bool overwrite);

}  // namespace cli

#endif
