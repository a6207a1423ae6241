/*
 * Opens an input file and serves its plain content by offset, whether it is stored plain or packed
 * with gzip. The path constructor looks at the first two bytes; on a gzip match it sets up a zlib
 * stream and a temporary file, to which provide appends unpacked chunks until the size asked for
 * is there. read calls provide first, then reads by position without moving the descriptor's
 * offset. For packed content size_ counts the bytes unpacked so far, and ended_ tells that the
 * stream has run out.
 */
#include "input_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_error.h"

namespace files {
namespace {

constexpr unsigned char GZIP_MAGIC[2] = {0x1f, 0x8b};

[[noreturn]] void refuse_kind(const std::string &path, const struct stat &st)
{
    if (S_ISDIR(st.st_mode)) throw FileError(CRIDCALC_FILES_E_IS_FOLDER, path, "is a folder, not a FITS file");
    throw FileError(CRIDCALC_FILES_E_OPEN, path, "is not a regular file (a FIFO, device or socket), not a FITS file");
}

// A file that cannot be opened, by the system's reason (errno).
[[noreturn]] void refuse_unreadable(const std::string &path)
{
    // Taken before anything else runs, since later library calls may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw FileError(CRIDCALC_FILES_E_NOT_FOUND, path, "no such file");
    const int32_t status = error == EACCES || error == EPERM ? CRIDCALC_FILES_E_PERMISSION : CRIDCALC_FILES_E_OPEN;
    throw FileError(status, path, std::string("cannot be read: ") + std::strerror(error));
}

// An unnamed file in the temporary folder, gone when closed.
int temporary_file(const std::string &path)
{
    const char *folder = std::getenv("TMPDIR");
    const std::string dir = folder && *folder ? folder : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Not every file system supports O_TMPFILE. The fallback creates a named file, whose X's
    // mkostemp replaces in place, and unlinks it at once; the open descriptor keeps the content
    // alive.
    std::string name = dir + "/cridcalc-unpacked-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw FileError(CRIDCALC_FILES_E_OPEN, path, "cannot be unpacked: no temporary file in " + dir + ": " +
                                                          std::strerror(errno));
    unlink(name.c_str());
    return fd;
}

// zlib's reason, without the "<fd:5>: " it names a stream opened from a
// descriptor by: the refusal names the file.
std::string gzip_reason(gzFile packed)
{
    int code = 0;
    std::string why = gzerror(packed, &code);
    // "<fd:5>: incorrect data check" becomes "incorrect data check"; the 3 skips the ">: " itself.
    if (why.compare(0, 4, "<fd:") == 0 && why.find(">: ") != std::string::npos) why.erase(0, why.find(">: ") + 3);
    return why;
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped. The end of
// the file before count bytes gives false, as an error does.
bool read_exactly(int fd, int64_t offset, void *to, size_t count)
{
    auto *p = static_cast<unsigned char *>(to);
    while (count > 0) {
        const ssize_t n = pread(fd, p, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, offset += n, count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

InputBytes::InputBytes(const std::string &path) : path_(path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) refuse_unreadable(path);
    if (!S_ISREG(st.st_mode)) refuse_kind(path, st);
    // Non-blocking, so that a FIFO put in the file's place cannot make the
    // open wait for a writer; it is refused below.
    file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file_ < 0) refuse_unreadable(path);
    if (fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A destructor does not run for an object whose constructor throws, so the descriptor is
        // closed by hand.
        close(file_);
        refuse_kind(path, st);
    }
    size_ = st.st_size;
    unsigned char magic[2] = {0, 0};
    // A file shorter than two bytes fails the read and counts as plain.
    if (read_exactly(file_, 0, magic, 2) && std::memcmp(magic, GZIP_MAGIC, 2) == 0) start_unpacking();
}

// The first bytes are not tested here, so the content is served as it stands. Ownership of fd has
// already passed, hence the close on failure.
InputBytes::InputBytes(int fd, const std::string &name) : path_(name), file_(fd)
{
    struct stat st;
    if (fstat(file_, &st) != 0) {
        close(file_);
        throw FileError(CRIDCALC_FILES_E_OPEN, path_, std::string("cannot be read: ") + std::strerror(errno));
    }
    size_ = st.st_size;
}

InputBytes::~InputBytes()
{
    if (packed_) gzclose(packed_);
    if (unpacked_ >= 0) close(unpacked_);
    if (file_ >= 0) close(file_);
}

void InputBytes::start_unpacking()
{
    unpacked_ = temporary_file(path_);
    // gzclose closes the descriptor its stream was opened on, so zlib gets a duplicate and file_
    // stays the destructor's to close. The two share one offset, which is set to the start for
    // zlib.
    const int own = fcntl(file_, F_DUPFD_CLOEXEC, 0);
    if (own < 0 || lseek(own, 0, SEEK_SET) != 0 || !(packed_ = gzdopen(own, "rb"))) {
        if (own >= 0) close(own);
        throw FileError(CRIDCALC_FILES_E_NO_MEMORY, path_, "cannot be unpacked");
    }
    gzbuffer(packed_, 1 << 17);
    // Until here size_ held the packed size; from now on it counts unpacked bytes and is also the
    // place where the next chunk is written.
    size_ = 0;
}

int64_t InputBytes::provide(int64_t size)
{
    // Plain content has its whole size from the start, so there is nothing to unpack and the
    // answer is only capped at that size.
    if (!packed_ || ended_ || size <= size_) return std::min(size, size_);
    std::vector<unsigned char> chunk(1 << 20);
    // Chunks are up to 1 MiB, so more may be unpacked than was asked for: a request for 2880 bytes
    // of a long file leaves size_ at 1048576.
    while (size_ < size && !ended_) {
        const int n = gzread(packed_, chunk.data(), static_cast<unsigned>(chunk.size()));
        if (n < 0) throw FileError(CRIDCALC_FILES_E_DATA, path_, "is not a sound gzip file (" + gzip_reason(packed_) + ")");
        if (n == 0) {
            ended_ = true;
            break;
        }
        for (int64_t done = 0; done < n;) {
            const ssize_t w = pwrite(unpacked_, chunk.data() + done, static_cast<size_t>(n - done), size_ + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                throw FileError(CRIDCALC_FILES_E_OPEN, path_, std::string("cannot be unpacked: ") +
                                                                  std::strerror(w < 0 ? errno : ENOSPC));
            done += w;
        }
        size_ += n;
    }
    return std::min(size, size_);
}

bool InputBytes::read(int64_t offset, void *to, size_t count)
{
    // To read 80 bytes at offset 2880, provide must reach 2960; a smaller answer means the content
    // ends before.
    if (offset < 0 || provide(offset + static_cast<int64_t>(count)) < offset + static_cast<int64_t>(count)) return false;
    return read_exactly(fd(), offset, to, count);
}

}  // namespace files
