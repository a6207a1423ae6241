/*
 * Opens CFITSIO on a file whose headers the screen has already mapped, and reads keywords through
 * it. Each move to a new HDU compares the offsets CFITSIO finds with those of the map, and the
 * keyword readers then work on the HDU moved to last, so callers move first and read after. An
 * absent keyword is an empty optional, while one that is there but cannot be read as asked is
 * refused.
 */
#include "input_fits.h"

#include <cmath>

namespace files {

std::string cfitsio_text(int status)
{
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    // Old messages left on CFITSIO's stack would otherwise mix with those of a later failure.
    fits_clear_errmsg();
    return text;
}

// The screen reads through bytes_, so bytes_ must stay declared before hdus_ in the class: members
// are built in the order of their declaration.
InputFits::InputFits(const std::string &path) : bytes_(path), hdus_(screen_headers(bytes_)) { open_cfitsio(); }

InputFits::InputFits(int fd, const std::string &name) : bytes_(fd, name), hdus_(screen_headers(bytes_)) { open_cfitsio(); }

void InputFits::open_cfitsio()
{
    // This path leads to the open file itself, even if its name has since gone to another file.
    // For a gzip file it is the unpacked temporary file, which has no name of its own.
    // fits_open_diskfile takes the path literally, without CFITSIO's bracket syntax.
    const std::string same_file = "/proc/self/fd/" + std::to_string(bytes_.fd());
    int status = 0;
    if (fits_open_diskfile(&f_, same_file.c_str(), READONLY, &status)) {
        f_ = nullptr;
        fail("not a FITS file (" + cfitsio_text(status) + ")", CRIDCALC_FILES_E_NOT_FITS);
    }
    move_and_check_place(1);
}

InputFits::~InputFits()
{
    int status = 0;
    if (f_) fits_close_file(f_, &status);
    fits_clear_errmsg();
}

void InputFits::check(int status, const std::string &doing) const
{
    if (status) fail(doing + ": " + cfitsio_text(status), CRIDCALC_FILES_E_DATA);
}

// With placed_ at 2, moving to HDU 5 first places 3, 4 and 5 in turn, checking each. A later move
// back to 2 goes there directly.
int InputFits::move_to(int hdu) const
{
    if (hdu < 1 || hdu > static_cast<int>(hdus_.size()))
        fail("has no HDU " + std::to_string(hdu), CRIDCALC_FILES_E_LAYOUT);
    while (placed_ < hdu) move_and_check_place(placed_ + 1);
    int type = 0, status = 0;
    fits_movabs_hdu(f_, hdu, &type, &status);
    check(status, "cannot read HDU " + std::to_string(hdu));
    return type;
}

void InputFits::move_and_check_place(int hdu) const
{
    int status = 0;
    fits_movabs_hdu(f_, hdu, nullptr, &status);
    check(status, "cannot read HDU " + std::to_string(hdu));
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(f_, &head, &data, &end, &status);
    check(status, "cannot read HDU " + std::to_string(hdu));
    // HDUs count from 1 and the vector from 0.
    const ScreenedHdu &h = hdus_[static_cast<size_t>(hdu - 1)];
    const auto place = [](int64_t a, int64_t b, int64_t c) {
        return std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c);
    };
    if (head != h.head || data != h.data || end != h.end)
        fail("not a sound FITS file: CFITSIO puts HDU " + std::to_string(hdu) + " (header, data, end) at " +
                 place(head, data, end) + ", its headers at " + place(h.head, h.data, h.end),
             CRIDCALC_FILES_E_UNSOUND);
    // Advanced only after all three offsets agree, so a refused HDU is not taken as placed.
    placed_ = hdu;
}

std::optional<std::string> InputFits::text_key(const char *name) const
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    // Only a missing keyword gives nullopt; its message is cleared, since absence is no failure
    // here.
    if (fits_read_key(f_, TSTRING, name, value, nullptr, &status) == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return std::nullopt;
    }
    if (status) fail(std::string("cannot read keyword ") + name + ": " + cfitsio_text(status), CRIDCALC_FILES_E_SETTING);
    return std::string(value);
}

std::optional<double> InputFits::number_key(const char *name) const
{
    // Only an integer or a real value is a number: CFITSIO would read a
    // logical T as 1.
    char raw[FLEN_VALUE] = "";
    char type = 0;
    int status = 0;
    if (fits_read_keyword(f_, name, raw, nullptr, &status) == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
    double value = 0;
    // The type is judged from the value as written: 'I' is an integer and 'F' a real, so a quoted
    // '5', which is text, is refused.
    if (status == 0 && fits_get_keytype(raw, &type, &status) == 0 && (type == 'I' || type == 'F'))
        fits_read_key(f_, TDOUBLE, name, &value, nullptr, &status);
    if (status || (type != 'I' && type != 'F'))
        fits_clear_errmsg(), fail(std::string("keyword ") + name + " is not a number", CRIDCALC_FILES_E_SETTING);
    if (!std::isfinite(value)) fail(std::string("keyword ") + name + " is not a finite number", CRIDCALC_FILES_E_SETTING);
    return value;
}

std::optional<bool> InputFits::logical_key(const char *name) const
{
    int value = 0, status = 0;
    fits_read_key(f_, TLOGICAL, name, &value, nullptr, &status);
    if (status == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
    if (status)
        fits_clear_errmsg(), fail(std::string("keyword ") + name + " is not a logical value (T or F)", CRIDCALC_FILES_E_SETTING);
    return value != 0;
}

std::vector<std::string> InputFits::cards() const
{
    int count = 0, status = 0;
    fits_get_hdrspace(f_, &count, nullptr, &status);
    check(status, "cannot read a header");
    std::vector<std::string> cards;
    // CFITSIO counts header records from 1, so the last one is number count.
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = "";
        fits_read_record(f_, i, card, &status);
        check(status, "cannot read a header");
        cards.emplace_back(card);
    }
    return cards;
}

}  // namespace files
