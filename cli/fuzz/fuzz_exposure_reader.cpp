// libFuzzer target over the tool's exposure reader: the bytes are an
// exposure file, scanned and then read strip by strip as `cridcalc run`
// reads it. Whatever the bytes, the reader either reads every plane or
// refuses the file with one line naming it; it never crashes, hangs, leaks
// or allocates beyond what the file's real size justifies (libFuzzer's
// -malloc_limit_mb and -rss_limit_mb catch that).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fits_file.h"

namespace {

// The bytes as a file that has a path, without touching the disk.
class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("exposure", MFD_CLOEXEC))
    {
        if (fd_ < 0 || write(fd_, data, size) != static_cast<ssize_t>(size)) std::abort();
    }
    ~MemoryFile() { close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

void read_every_strip(const cli::InputFits &in, const cli::ExposureLayout &layout)
{
    std::vector<unsigned char> strip, staging;
    for (int64_t row0 = 0; row0 < layout.rows; row0 += 256) {
        const int64_t rows = std::min<int64_t>(256, layout.rows - row0);
        strip.resize(static_cast<size_t>(rows * layout.cols) * 4);
        for (int p = 0; p < cli::READ_PLANES; ++p) {
            const ptrdiff_t stride = static_cast<ptrdiff_t>(layout.cols * (p == 2 ? 2 : 4));
            for (int64_t k = 0; k < layout.reads; ++k)
                cli::read_rows(in, layout, static_cast<cli::ReadPlane>(p), k, row0, rows, strip.data(), stride, staging);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MemoryFile file(data, size);
    try {
        const cli::InputFits in(file.path());
        const cli::ExposureLayout layout = cli::scan_exposure(in);
        read_every_strip(in, layout);
    } catch (const cli::FileError &e) {
        const std::string text = e.what();
        if (text.rfind(file.path() + ": ", 0) != 0 || text.find('\n') != std::string::npos) {
            std::fprintf(stderr, "a refusal that is not one line naming the file: %s\n", text.c_str());
            std::abort();
        }
    }
    return 0;
}
