// libFuzzer target comparing the screen's map of a file's HDUs with
// CFITSIO's: for every input either the screen refuses the file, or CFITSIO,
// walked from HDU to HDU as the layer walks it, puts every HDU's header,
// data and end exactly where the screen does (or refuses the HDU itself).
// A disagreement is a finding even though the layer would refuse the file
// when reading it: the screen is meant to know the file as CFITSIO does.
#include <fitsio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_error.h"
#include "header_screen.h"
#include "input_bytes.h"
#include "memory_file.h"

namespace {

// CFITSIO's place of each HDU, from the first on, against the map.
void compare_with_cfitsio(const files::InputBytes &bytes, const std::vector<files::ScreenedHdu> &map)
{
    const std::string same_file = "/proc/self/fd/" + std::to_string(bytes.fd());
    fitsfile *f = nullptr;
    int status = 0;
    if (fits_open_diskfile(&f, same_file.c_str(), READONLY, &status)) return fits_clear_errmsg();
    for (const files::ScreenedHdu &h : map) {
        LONGLONG head = 0, data = 0, end = 0;
        if (fits_movabs_hdu(f, h.number, nullptr, &status) || fits_get_hduaddrll(f, &head, &data, &end, &status))
            break;
        if (head != h.head || data != h.data || end != h.end) {
            std::fprintf(stderr, "HDU %d: CFITSIO at %lld, %lld, %lld; the screen at %lld, %lld, %lld\n", h.number,
                         head, data, end, static_cast<long long>(h.head), static_cast<long long>(h.data),
                         static_cast<long long>(h.end));
            std::abort();
        }
    }
    status = 0;
    fits_close_file(f, &status);
    fits_clear_errmsg();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MemoryFile file(data, size);
    try {
        files::InputBytes bytes(file.path());
        const std::vector<files::ScreenedHdu> map = files::screen_headers(bytes);
        compare_with_cfitsio(bytes, map);
    } catch (const files::FileError &) {
        // refused by the screen: CFITSIO never sees the file
    }
    return 0;
}
