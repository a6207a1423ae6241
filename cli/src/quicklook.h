// A quick look at a result file: the slope plane, stretched by zscale,
// with its colour bar, beside a map of the pixels that had jumps, spikes or
// no good sample, their counts in a legend.
#ifndef CRIDCALC_CLI_QUICKLOOK_H
#define CRIDCALC_CLI_QUICKLOOK_H

#include <string>
#include <utility>
#include <vector>

namespace cli {

// IRAF's zscale limits of the finite values: a line fitted to a sorted
// sample of them, with clipping, its slope divided by the contrast.
std::pair<float, float> zscale_limits(const std::vector<float> &values, double contrast = 0.25);

// Writes the picture of result_path to png_path. Exposures above about
// 1024 pixels a side are shown reduced, blocks of pixels as one.
void write_quicklook(const std::string &result_path, const std::string &png_path, bool overwrite);

}  // namespace cli

#endif
