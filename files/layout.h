// Where an exposure file's planes lie and how each is stored, found from the
// screened headers before any data are read.
//
// Two layouts are read, told apart by shape. Per read: SCI, ERR, DQ and TIME
// as 2-D images, one of each per read, EXTVER 1 the last read to EXTVER N the
// zeroth read. Cubes: SCI, ERR, DQ and TIME as one 3-D image each, NAXIS3 the
// reads in time order (first plane the zeroth read); TIME may instead hold
// one time per read, as a 1-D image or a table column. EXTVER 0 is kept for
// the result planes of a processed file.
#ifndef CRIDCALC_FILES_LAYOUT_H
#define CRIDCALC_FILES_LAYOUT_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoded_images.h"
#include "header_settings.h"
#include "input_fits.h"

namespace files {

// The four planes of every read, in the order of ExposureLayout::planes.
enum class ReadPlane { sci, err, dq, time };
inline constexpr int READ_PLANES = 4;
inline constexpr const char *READ_PLANE_NAMES[READ_PLANES] = {"SCI", "ERR", "DQ", "TIME"};

// The result planes, in the order a result file holds them (EXTVER 0).
inline constexpr int RESULT_PLANES = 5;
inline constexpr const char *RESULT_PLANE_NAMES[RESULT_PLANES] = {"SCI", "ERR", "DQ", "SAMP", "TIME"};

// The variance parts that the optimal method writes after the result
// planes (EXTVER 0), in the order of CRIDCALC_FILE_VAR_POISSON...
inline constexpr int VARIANCE_PLANES = 2;
inline constexpr const char *VARIANCE_PLANE_NAMES[VARIANCE_PLANES] = {"VAR_POISSON", "VAR_RNOISE"};

// The truth of a simulation, in the order of the CRIDCALC_FILE_TRUE_RATE... planes.
inline constexpr int TRUTH_PLANES = 5;
inline constexpr const char *TRUTH_PLANE_NAMES[TRUTH_PLANES] = {"TRUERATE", "JUMPREAD", "JUMPSIZE", "SPIKREAD",
                                                                "SPIKSIZE"};

// How a plane's values reach memory. Straight: the stored big-endian bytes,
// read from the opened file and swapped; only for an uncompressed image of
// the plane's own type, unscaled (flags: or stored unsigned, BZERO 32768,
// whose bits differ in bit 15 alone). Converted: through CFITSIO, which
// scales, as `datatype`. A compressed image is read the same ways from its
// decoded copy (ExposureLayout::decoded), HDU `decoded_hdu` of `decoded`.
struct PlaneAt {
    int hdu = 0;
    const InputFits *decoded = nullptr;  // null: read from the input itself
    int decoded_hdu = 0;
    int64_t index = 0;    // in a cube, along NAXIS3
    int64_t data = 0;     // where the HDU's data start (in the decoded copy for a compressed image)
    bool straight = false;
    bool unsigned_offset = false;  // straight flags stored with BZERO 32768
    int datatype = 0;              // CFITSIO's, for converted planes
};

// What an extension of the input is to the layer.
enum class HduRole { read_plane, result_plane, other };

struct InputHdu {
    int hdu = 0;
    HduRole role = HduRole::other;
    ReadPlane plane = ReadPlane::sci;  // of a read plane
    std::string name;                  // EXTNAME, upper case
    int ver = 1;                       // EXTVER (1 when absent)
    int naxis = 0;                     // of the image (a compressed one's ZNAXIS); -1 for tables
    bool compressed = false;
    int64_t head = 0, data = 0, end = 0;  // byte offsets: header, data, next HDU
};

struct ExposureLayout {
    GivenSettings settings;
    bool processed = false;       // carries the result keywords
    bool step_performed = true;   // CRSTEP of a processed file
    bool cube = false;
    int64_t rows = 0, cols = 0, reads = 0;
    std::array<std::vector<PlaneAt>, READ_PLANES> planes;  // [plane][k], read k in time order
    std::vector<float> read_times;  // one per read in time order, when TIME holds one value per read
    std::array<PlaneAt, RESULT_PLANES> results{};  // hdu 0 when absent
    std::array<PlaneAt, VARIANCE_PLANES> variances{};  // hdu 0 when absent
    std::array<PlaneAt, TRUTH_PLANES> truth{};     // hdu 0 when absent
    std::vector<InputHdu> extensions;  // every extension, in file order
    int64_t file_size = 0;
    // The compressed images read, decoded outside the process into plain
    // files; null when there are none.
    std::shared_ptr<const DecodedImages> decoded;

    bool has_results() const;
    bool has_truth() const;
};

// The file a plane is read from, and its HDU there.
inline const InputFits &file_of(const InputFits &in, const PlaneAt &at) { return at.decoded ? *at.decoded : in; }
inline int hdu_of(const PlaneAt &at) { return at.decoded ? at.decoded_hdu : at.hdu; }

// Finds the exposure's layout and settings and checks them; decodes the
// compressed images among its planes.
ExposureLayout scan_exposure(const InputFits &in);

// The primary header's keywords that make a file a result file of the step.
inline constexpr const char *RESULT_KEYWORDS[] = {key::result, key::step_performed};

// Whether the primary header carries a result keyword, read from its
// cards alone (nothing past the primary header is read or unpacked).
bool carries_result_keywords(InputBytes &bytes);

}  // namespace files

#endif
