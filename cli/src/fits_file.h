// Exposure files: reading them with every check a bad file needs, and
// forming exposure and result files in memory (see output_file.h for how
// they reach the disk).
#ifndef CRIDCALC_CLI_FITS_FILE_H
#define CRIDCALC_CLI_FITS_FILE_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exposure.h"

namespace cli {

// A problem with a file named by the user; the text names the file.
struct FileError : std::runtime_error {
    FileError(const std::string &path, const std::string &what) : std::runtime_error(path + ": " + what) {}
};

// What a simulation injected, stored beside the reads so that a run can be
// scored. Reads are named by their EXTVER (g + 1); 0 means none.
struct Truth {
    Plane<float> rate;         // TRUERATE: counts per second
    Plane<int16_t> jump_read;  // JUMPREAD
    Plane<float> jump_size;    // JUMPSIZE: counts added from that read on
    Plane<int16_t> spike_read; // SPIKREAD
    Plane<float> spike_size;   // SPIKSIZE: counts added to that read only, signed
};

struct ExposureFile {
    Exposure exposure;
    bool units_in_header = false;   // DATAUNIT present (otherwise the default, counts)
    std::optional<Results> results; // the result planes of a file that cridcalc run wrote
    std::optional<Truth> truth;     // present in files that cridcalc simulate wrote
};

// Reads and checks an exposure file; throws FileError naming the file.
ExposureFile read_exposure_file(const std::string &path);

// The bytes of an exposure file (cridcalc simulate), with the truth if given.
std::vector<unsigned char> exposure_file_bytes(const Exposure &exposure, const Truth *truth);

// The bytes of a result file (cridcalc run): the effective settings, the
// threshold used, whether the step was performed, the result planes and the
// reads with their updated dq planes.
std::vector<unsigned char> result_file_bytes(const Exposure &exposure, const RunOutcome &outcome);

// Names of the primary-header keywords that carry the settings.
namespace key {
inline constexpr const char *readout = "READMODE";
inline constexpr const char *units = "DATAUNIT";
inline constexpr const char *threshold = "CRTHRESH";
inline constexpr const char *reject_first = "CRREJFST";
inline constexpr const char *zread_switch = "ZREADSW";
inline constexpr const char *zread_time = "ZREADTIM";
inline constexpr const char *step_performed = "CRSTEP";
inline constexpr const char *result = "CRRESULT";
}  // namespace key

}  // namespace cli

#endif
