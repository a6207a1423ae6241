// The structure of every header, checked before CFITSIO parses any.
// CFITSIO trusts header values in ways a hostile file can turn into wild
// allocations, divisions by zero or reads out of bounds (a table's field
// count, a compressed image's tile sizes and parameters). Each header must
// be printable cards ending in END, with whole-number structure keywords of
// sane range; a compressed image's cards must describe tiles CFITSIO can
// decode; every HDU's data must lie within the file.
#ifndef CRIDCALC_FILES_HEADER_SCREEN_H
#define CRIDCALC_FILES_HEADER_SCREEN_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input_bytes.h"

namespace files {

enum class HduKind { image, binary_table, compressed_image, other, unknown };  // other: an ASCII table

// One HDU as its header describes it.
struct ScreenedHdu {
    int number = 0;                       // 1 = primary
    HduKind kind = HduKind::image;
    int64_t head = 0, data = 0, end = 0;  // byte offsets: header, data, next HDU
    int64_t data_bytes = 0;               // unpadded
    std::map<std::string, std::string> values;  // keyword: its value as written (strings unquoted)

    std::optional<std::string> text(const std::string &key) const;
    std::optional<double> numeric(const std::string &key) const;  // absent or not a number: nullopt
    bool has(const std::string &key) const { return values.count(key) != 0; }
};

// Screens the headers of `bytes`: returns every HDU, or throws FileError
// (not FITS, truncated, unsound) naming the file. Bytes after the last HDU
// are ignored, as FITS readers do.
std::vector<ScreenedHdu> screen_headers(InputBytes &bytes);

// The screen's refusals of HDU `hdu`, and a whole-number value it needs
// (refused when absent or not a whole number).
[[noreturn]] void refuse_unsound(const InputBytes &bytes, int hdu, const std::string &why);
[[noreturn]] void refuse_truncated(const InputBytes &bytes, int hdu, const std::string &why);
long long whole_value(const InputBytes &bytes, const ScreenedHdu &h, const std::string &key);

}  // namespace files

#endif
