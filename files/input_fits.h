// An input file opened once and screened, with the CFITSIO handle that
// reads what needs converting: it opens the very file the screen checked
// (through the descriptor, never the path again), and is moved only to
// HDUs the screen passed.
#ifndef CRIDCALC_FILES_INPUT_FITS_H
#define CRIDCALC_FILES_INPUT_FITS_H

#include <fitsio.h>

#include <optional>
#include <string>
#include <vector>

#include "file_error.h"
#include "header_screen.h"
#include "input_bytes.h"

namespace files {

// Every failure throws a FileError naming the file.
class InputFits {
public:
    explicit InputFits(const std::string &path);
    // The plain FITS file of descriptor fd, which it takes over, named
    // `name` in refusals.
    InputFits(int fd, const std::string &name);
    ~InputFits();
    InputFits(const InputFits &) = delete;
    InputFits &operator=(const InputFits &) = delete;

    [[noreturn]] void fail(const std::string &what, int32_t status = CRIDCALC_FILES_E_LAYOUT) const
    {
        throw FileError(status, path(), what);
    }
    void check(int cfitsio_status, const std::string &doing) const;
    const std::string &path() const { return bytes_.path(); }
    fitsfile *handle() const { return f_; }
    // The file's plain content (unpacked, for a gzip file), for reading
    // bytes straight and for copying.
    int fd() const { return bytes_.fd(); }
    int64_t size() const { return bytes_.size(); }
    bool gzip() const { return bytes_.gzip(); }

    const std::vector<ScreenedHdu> &hdus() const { return hdus_; }
    // Moves to an HDU of the screen's map; returns its type. CFITSIO reaches
    // each HDU for the first time from the one before, and must place it
    // where the map does before it goes further: so it never parses a
    // header the screen did not see.
    int move_to(int hdu) const;
    std::optional<std::string> text_key(const char *name) const;
    std::optional<double> number_key(const char *name) const;  // finite numbers only
    std::optional<bool> logical_key(const char *name) const;
    // The header's cards, as stored (END excluded).
    std::vector<std::string> cards() const;

private:
    void open_cfitsio();

    InputBytes bytes_;
    std::vector<ScreenedHdu> hdus_;
    fitsfile *f_ = nullptr;
    mutable int placed_ = 0;  // HDUs 1 to placed_ are where the map has them for CFITSIO too

    void move_and_check_place(int hdu) const;
};

// CFITSIO's text for a status, its message stack cleared.
std::string cfitsio_text(int status);

}  // namespace files

#endif
