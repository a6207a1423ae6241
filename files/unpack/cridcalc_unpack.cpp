// cridcalc-unpack: decodes the tile-compressed images of a FITS file for the
// file layer, in a process of its own, so that whatever CFITSIO's decoders
// do with hostile tiles happens here, under limits, and never in the
// caller's process.
//
//   cridcalc-unpack ADDRESS_SPACE CPU_SECONDS OUTPUT_BYTES HDU...
//
// The input is descriptor 3 (read only), the output descriptor 4 (an empty
// memory file); nothing else is open. The limits (bytes of address space,
// seconds of CPU time, bytes the output may reach) are set before the input
// is read, never above the caller's. The output is a plain FITS file: an
// empty primary HDU, then one image extension per HDU asked for, in that
// order, its header as CFITSIO converts a compressed image's and its values
// as stored (big-endian, unscaled). Exit status 0: every image decoded; 1: CFITSIO refused one, the
// output then holding nothing but its reason; 2: wrong arguments; 3: the
// output could not be written.
#include <fitsio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#endif

#ifdef UNDER_ADDRESS_SANITIZER
// The sanitizer reserves terabytes of address space, which no address-space
// limit allows: its allocator's limits bound the memory instead, enough for
// the tiny images of fuzzing and tests (4 MB an allocation, which a buffer
// grown without end reaches soon, even by small steps, each a copy under
// the sanitizer; 1 GB resident). Failures reach CFITSIO as failed
// allocations, or end the helper with SIGABRT. CFITSIO loses small buffers
// on some refusals, which is no fault of the caller's.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4:"
           "quarantine_size_mb=16:hard_rss_limit_mb=1024";
}
#endif

namespace {

constexpr int OUTPUT = 4;  // the input is 3
constexpr int64_t BLOCK = 2880;
constexpr int REFUSED = 1, WRONG_ARGUMENTS = 2, CANNOT_WRITE = 3;  // exit statuses

// Lowers a limit to `value`, never above what the caller allowed.
void limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit l{};
    if (getrlimit(resource, &l) != 0) std::_Exit(2);
    l.rlim_max = std::min(l.rlim_max, hard);
    l.rlim_cur = std::min(soft, l.rlim_max);
    if (setrlimit(resource, &l) != 0) std::_Exit(2);
}

void set_limits(rlim_t address_space, rlim_t cpu_seconds, rlim_t output_bytes)
{
    limit(RLIMIT_CORE, 0, 0);
#ifndef UNDER_ADDRESS_SANITIZER
    limit(RLIMIT_AS, address_space, address_space);
#else
    (void)address_space;
#endif
    // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
    limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
    limit(RLIMIT_FSIZE, output_bytes, output_bytes);
    limit(RLIMIT_NOFILE, 16, 16);  // CFITSIO opens the input once more
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

bool whole_number(const char *text, long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && value > 0;
}

void put_at(const void *bytes, size_t count, int64_t offset)
{
    auto *p = static_cast<const char *>(bytes);
    while (count > 0) {
        const ssize_t n = pwrite(OUTPUT, p, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(CANNOT_WRITE);
        p += n, offset += n, count -= static_cast<size_t>(n);
    }
}

// Ends with CFITSIO's reason as the whole output (the caller knows which
// images it asked for).
[[noreturn]] void refuse(int status)
{
    char reason[FLEN_STATUS] = "";
    fits_get_errstatus(status, reason);
    if (ftruncate(OUTPUT, 0) == 0) put_at(reason, std::strlen(reason), 0);
    std::_Exit(REFUSED);
}

std::string card(const std::string &text) { return text + std::string(80 - text.size(), ' '); }

std::string number_card(const char *key, long long value)
{
    char text[81];
    std::snprintf(text, sizeof text, "%-8s= %20lld", key, value);
    return card(text);
}

bool structural(const std::string &c)
{
    const std::string key = c.substr(0, 8);
    for (const char *k : {"SIMPLE  ", "XTENSION", "BITPIX  ", "PCOUNT  ", "GCOUNT  ", "EXTEND  ", "END     "})
        if (key == k) return true;
    return key.compare(0, 5, "NAXIS") == 0;
}

// The image header CFITSIO makes of the compressed one, as cards: the
// structure as the values are written, then CFITSIO's other cards.
std::string plain_header(fitsfile *in, int bitpix, int naxis, const LONGLONG *naxes)
{
    int status = 0;
    fitsfile *out = nullptr;
    void *memory = nullptr;
    size_t size = 0;
    if (fits_create_memfile(&out, &memory, &size, 0, std::realloc, &status) ||
        fits_create_img(out, BYTE_IMG, 0, nullptr, &status) || fits_img_decompress_header(in, out, &status))
        refuse(status);
    char *text = nullptr;
    int count = 0;
    if (fits_hdr2str(out, 0, nullptr, 0, &text, &count, &status)) refuse(status);
    std::string cards = card("XTENSION= 'IMAGE   '") + number_card("BITPIX", bitpix) + number_card("NAXIS", naxis);
    for (int a = 0; a < naxis; ++a) cards += number_card(("NAXIS" + std::to_string(a + 1)).c_str(), naxes[a]);
    cards += number_card("PCOUNT", 0) + number_card("GCOUNT", 1);
    for (int i = 0; i < count; ++i) {
        const std::string c(text + 80 * i, 80);
        if (!structural(c)) cards += c;
    }
    fits_free_memory(text, &status);
    // Dropped unwritten: its data were never needed.
    fits_delete_hdu(out, nullptr, &status);
    fits_close_file(out, &status);
    std::free(memory);
    return cards + card("END");
}

int datatype_of(int bitpix)
{
    switch (bitpix) {
    case BYTE_IMG: return TBYTE;
    case SHORT_IMG: return TSHORT;
    case LONG_IMG: return TINT;
    case LONGLONG_IMG: return TLONGLONG;
    case FLOAT_IMG: return TFLOAT;
    case DOUBLE_IMG: return TDOUBLE;
    default: return 0;
    }
}

// The values in place as FITS stores them, big-endian.
void to_big_endian(unsigned char *values, int64_t count, int bytes)
{
    for (int64_t i = 0; i < count; ++i) {
        unsigned char *v = values + i * bytes;
        if (bytes == 2) {
            uint16_t w;
            std::memcpy(&w, v, 2), w = __builtin_bswap16(w), std::memcpy(v, &w, 2);
        } else if (bytes == 4) {
            uint32_t w;
            std::memcpy(&w, v, 4), w = __builtin_bswap32(w), std::memcpy(v, &w, 4);
        } else if (bytes == 8) {
            uint64_t w;
            std::memcpy(&w, v, 8), w = __builtin_bswap64(w), std::memcpy(v, &w, 8);
        }
    }
}

int64_t padded(int64_t bytes) { return (bytes + BLOCK - 1) / BLOCK * BLOCK; }

// An image to decode: its HDU, its header as written, and where it goes in
// the output.
struct Image {
    int hdu = 0, bitpix = 0;
    int64_t pixels = 1, at = 0;
    std::string header;

    int bytes() const { return std::abs(bitpix) / 8; }
    int64_t data_at() const { return at + padded(static_cast<int64_t>(header.size())); }
    int64_t end() const { return data_at() + padded(pixels * bytes()); }
};

Image describe(fitsfile *in, int hdu, int64_t at)
{
    Image image;
    image.hdu = hdu, image.at = at;
    int status = 0, naxis = 0;
    LONGLONG naxes[9] = {};
    if (fits_movabs_hdu(in, hdu, nullptr, &status)) refuse(status);
    if (!fits_is_compressed_image(in, &status)) refuse(NOT_IMAGE);
    if (fits_get_img_paramll(in, 9, &image.bitpix, &naxis, naxes, &status)) refuse(status);
    if (!datatype_of(image.bitpix) || naxis < 1 || naxis > 9) refuse(BAD_DIMEN);
    for (int a = 0; a < naxis; ++a)
        if (naxes[a] < 1 || __builtin_mul_overflow(image.pixels, naxes[a], &image.pixels)) refuse(BAD_DIMEN);
    image.header = plain_header(in, image.bitpix, naxis, naxes);
    image.header.resize(static_cast<size_t>(padded(static_cast<int64_t>(image.header.size()))), ' ');
    return image;
}


// The image's values as stored (no scaling, no null values), strip by
// strip, to their place; CFITSIO's status.
int put_values(fitsfile *in, const Image &image)
{
    int status = 0;
    if (fits_movabs_hdu(in, image.hdu, nullptr, &status) || fits_set_bscale(in, 1.0, 0.0, &status)) return status;
    const int bytes = image.bytes();
    const int64_t strip = std::max<int64_t>(1, (int64_t{1} << 20) / bytes);
    std::vector<unsigned char> values(static_cast<size_t>(std::min(strip, image.pixels) * bytes));
    for (int64_t first = 0; first < image.pixels; first += strip) {
        const int64_t count = std::min(strip, image.pixels - first);
        int any_null = 0;
        if (fits_read_img(in, datatype_of(image.bitpix), first + 1, count, nullptr, values.data(), &any_null, &status))
            return status;
        to_big_endian(values.data(), count, bytes);
        put_at(values.data(), static_cast<size_t>(count * bytes), image.data_at() + first * bytes);
    }
    return 0;
}

// The images' values, in order; the first CFITSIO status that stopped
// one, 0 when none did.
int put_every_image(fitsfile *in, const std::vector<Image> &images)
{
    for (const Image &image : images)
        if (const int status = put_values(in, image)) return status;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    close_range(OUTPUT + 1, ~0U, 0);
    long long address_space = 0, cpu_seconds = 0, output_bytes = 0;
    if (argc < 5 || !whole_number(argv[1], address_space) || !whole_number(argv[2], cpu_seconds) ||
        !whole_number(argv[3], output_bytes))
        return WRONG_ARGUMENTS;
    set_limits(static_cast<rlim_t>(address_space), static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(output_bytes));
    std::vector<int> hdus;
    for (int i = 4; i < argc; ++i) {
        long long hdu = 0;
        if (!whole_number(argv[i], hdu) || hdu < 2 || hdu > 1000000) return WRONG_ARGUMENTS;
        hdus.push_back(static_cast<int>(hdu));
    }
    const std::string primary = card("SIMPLE  =                    T") + card("BITPIX  =                    8") +
                                card("NAXIS   =                    0") + card("EXTEND  =                    T") +
                                card("END");
    fitsfile *in = nullptr;
    int status = 0;
    if (fits_open_diskfile(&in, "/proc/self/fd/3", READONLY, &status)) refuse(status);
    // The headers first: they place every image's values.
    std::vector<Image> images;
    int64_t at = padded(static_cast<int64_t>(primary.size()));
    for (int hdu : hdus) {
        images.push_back(describe(in, hdu, at));
        at = images.back().end();
    }
    if (ftruncate(OUTPUT, at) != 0) return CANNOT_WRITE;
    std::string first_block = primary;
    first_block.resize(static_cast<size_t>(BLOCK), ' ');
    put_at(first_block.data(), first_block.size(), 0);
    for (const Image &image : images) put_at(image.header.data(), image.header.size(), image.at);
    if (const int failure = put_every_image(in, images)) refuse(failure);
    fits_close_file(in, &status);
    return 0;
}
