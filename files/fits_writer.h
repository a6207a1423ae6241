// Writing FITS files of known layout: headers formed as cards, data written
// in strips of rows at offsets known before the first byte, so that a file
// of any size is written without being held in memory.
#ifndef CRIDCALC_FILES_FITS_WRITER_H
#define CRIDCALC_FILES_FITS_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>


namespace files {

inline constexpr int64_t FITS_BLOCK = 2880;

// A header as 80-character cards; bytes() ends it and pads it to a block.
// Texts are printable ASCII: other bytes are written escaped (printable_name.h);
// a string value too long for one card continues on CONTINUE cards.
class Header {
public:
    void text(const char *name, const std::string &value, const char *comment);
    void number(const char *name, double value, const char *comment);
    void integer(const char *name, int64_t value, const char *comment);
    void logical(const char *name, bool value, const char *comment);
    void comment(const std::string &text) { commentary("COMMENT", text); }
    void history(const std::string &text) { commentary("HISTORY", text); }
    void card(const std::string &card);  // as stored in another header

    std::string bytes() const;

private:
    void commentary(const char *name, const std::string &text);
    void long_text(const char *name, const std::string &value, const char *comment);
    std::vector<std::string> cards_;
    bool long_strings_ = false;  // LONGSTRN written
};

// The structural cards of an image HDU: the primary one, or an extension
// with its name and version. dims are NAXIS1, NAXIS2, ...
Header image_header(bool primary, int bitpix, const std::vector<int64_t> &dims);
void name_extension(Header &header, const std::string &name, int ver);

// Cards of another header that a new header of different structure may take
// over: everything but structure, scaling, checksums and the given names
// (and, for fewer axes, keywords of the axes it no longer has).
bool card_travels(const std::string &card, int naxis, const std::vector<std::string> &replaced);

// The cards that keep(card) accepts, each CONTINUE card going with the card
// it continues.
template <typename Keep>
std::vector<std::string> kept_cards(const std::vector<std::string> &cards, Keep keep)
{
    std::vector<std::string> kept;
    bool last_kept = false;
    for (const std::string &card : cards) {
        last_kept = card.compare(0, 8, "CONTINUE") == 0 ? last_kept : keep(card);
        if (last_kept) kept.push_back(card);
    }
    return kept;
}

// Whether a card describes a compressed image's table or its compression
// (which an image written from its pixels does not take over).
bool compression_card(const std::string &card);

// A plan of the HDUs of the file to write, and positioned writes into it.
class FitsOutput {
public:
    explicit FitsOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // Reserves an HDU of header_bytes (a multiple of the block) and
    // data_bytes; returns the offset of its header.
    int64_t reserve(int64_t header_bytes, int64_t data_bytes);
    int64_t size() const { return end_; }

    void put(int64_t offset, const void *bytes, size_t count);
    // Rows of `element`-byte values, native order in memory (rows row_stride
    // bytes apart), big-endian in the file from `offset` on, contiguous.
    void put_rows(int64_t offset, const void *rows, ptrdiff_t row_stride, int64_t row_count, int64_t row_values,
                  size_t element);
    // count bytes of another file from `from`, to `offset`.
    void copy(int from_fd, int64_t from, int64_t offset, int64_t count);
    // Gives the file its full size, its blocks allocated where the file
    // system can, once every HDU is reserved: what is not written reads as
    // zeros, the padding after the last data among it. Called before the
    // data are written, since extending a file whose pages are being
    // written to the disk waits for them (ext4: 12 ms of a 45 ms run).
    void set_full_size();

private:
    int fd_;
    std::string path_;
    int64_t end_ = 0;
    std::vector<unsigned char> staging_;
};

inline int64_t padded(int64_t bytes) { return (bytes + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK; }

}  // namespace files

#endif
