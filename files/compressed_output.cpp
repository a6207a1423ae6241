#include "compressed_output.h"

#include <fitsio.h>

#include <memory>

#include "file_error.h"
#include "fits_writer.h"
#include "input_fits.h"

namespace files {
namespace {

using FitsHandle = std::unique_ptr<fitsfile, void (*)(fitsfile *)>;

void close_fits(fitsfile *f)
{
    int status = 0;
    if (f) fits_close_file(f, &status);
}

// CFITSIO on a file this process holds open, through its descriptor: the
// files being written have no name yet.
FitsHandle open_descriptor(int fd, int mode, const std::string &path)
{
    fitsfile *f = nullptr;
    int status = 0;
    fits_open_diskfile(&f, ("/proc/self/fd/" + std::to_string(fd)).c_str(), mode, &status);
    if (status) {
        close_fits(f);
        throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "cannot write it compressed: " + cfitsio_text(status));
    }
    return FitsHandle(f, close_fits);
}

// Appends the current image HDU of `in` to `out`, compressed losslessly.
void append_compressed(fitsfile *in, fitsfile *out, int &status)
{
    int bitpix = 0;
    fits_get_img_equivtype(in, &bitpix, &status);
    const bool floats = bitpix == FLOAT_IMG || bitpix == DOUBLE_IMG;
    fits_set_compression_type(out, floats ? GZIP_2 : RICE_1, &status);
    if (floats) fits_set_quantize_level(out, 0.0f, &status);  // 0: no quantization, lossless
    fits_img_compress(in, out, &status);
    fits_set_compression_type(out, 0, &status);
}

}  // namespace

void publish_compressed(const AtomicOutput &plain, bool overwrite,
                        const std::function<bool(int hdu)> &compressed)
{
    const std::string &path = plain.path();
    AtomicOutput packed(path, overwrite);
    {
        // The primary HDU as it is: CFITSIO appends the extensions to it.
        const FitsHandle in = open_descriptor(plain.fd(), READONLY, path);
        int status = 0, hdus = 0, type = 0;
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(in.get(), &head, &data, &end, &status);
        FitsOutput(packed.fd(), path).copy(plain.fd(), 0, 0, padded(end));
        const FitsHandle out = open_descriptor(packed.fd(), READWRITE, path);
        fits_get_num_hdus(in.get(), &hdus, &status);
        for (int hdu = 2; hdu <= hdus && !status; ++hdu) {
            fits_movabs_hdu(in.get(), hdu, &type, &status);
            if (type == IMAGE_HDU && compressed(hdu)) append_compressed(in.get(), out.get(), status);
            else fits_copy_hdu(in.get(), out.get(), 0, &status);
        }
        fits_flush_file(out.get(), &status);
        if (status) throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "cannot write it compressed: " + cfitsio_text(status));
    }
    packed.publish();
}

}  // namespace files
