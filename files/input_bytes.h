// The bytes of an input file, opened once: every check and every read of
// the layer sees the bytes of that one opening. A gzip-compressed file is
// unpacked into an unnamed temporary file, only as far as it is read, so
// that what its headers do not declare is never unpacked.
#ifndef CRIDCALC_FILES_INPUT_BYTES_H
#define CRIDCALC_FILES_INPUT_BYTES_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace files {

class InputBytes {
public:
    // Refuses what is not a regular file before opening it for reading, and
    // again should the path have become another file meanwhile. Throws
    // FileError naming path.
    explicit InputBytes(const std::string &path);
    // The plain content of descriptor fd, which it takes over, named `name`
    // in refusals.
    InputBytes(int fd, const std::string &name);
    ~InputBytes();
    InputBytes(const InputBytes &) = delete;
    InputBytes &operator=(const InputBytes &) = delete;

    const std::string &path() const { return path_; }
    bool gzip() const { return packed_ != nullptr; }

    // Makes the first `size` bytes readable through fd(), unpacking as far
    // as needed; returns how many there are (fewer where the content ends).
    int64_t provide(int64_t size);
    // Reads count bytes at offset; false where the content ends before.
    bool read(int64_t offset, void *to, size_t count);

    // The content, plain: the file itself or the unpacked temporary file.
    int fd() const { return packed_ ? unpacked_ : file_; }
    // The content's size once provide() reached its end, as far as it is
    // known otherwise.
    int64_t size() const { return size_; }

private:
    void start_unpacking();

    std::string path_;
    int file_ = -1, unpacked_ = -1;
    gzFile packed_ = nullptr;
    bool ended_ = false;
    int64_t size_ = 0;
};

}  // namespace files

#endif
