// libFuzzer target over the file layer's reading: the bytes are an exposure
// file, opened and scanned, then read strip by strip as a run reads it and
// streamed through the tile callback. Whatever the bytes, the layer either
// reads every plane or refuses the file with one line naming it; it never
// crashes, hangs, leaks or allocates beyond what the file's real size
// justifies (libFuzzer's -malloc_limit_mb and -rss_limit_mb catch that).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cridcalc/files.h"
#include "memory_file.h"

namespace {

void expect_one_line_naming(const cridcalc_files_outcome &o, const std::string &path)
{
    const std::string text = o.text;
    if (text.rfind(path + ": ", 0) != 0 || text.find('\n') != std::string::npos) {
        std::fprintf(stderr, "a refusal that is not one line naming the file: %s\n", text.c_str());
        std::abort();
    }
}

// Every plane the file holds, strip by strip; false at the first refusal.
bool read_every_strip(cridcalc_file *f, const cridcalc_file_info &info, cridcalc_files_outcome &o)
{
    const int64_t rows = info.shape.rows, cols = info.shape.cols;
    std::vector<unsigned char> strip(static_cast<size_t>(std::min<int64_t>(256, rows) * cols) * 4);
    std::vector<int32_t> planes = {CRIDCALC_FILE_SCI, CRIDCALC_FILE_ERR, CRIDCALC_FILE_DQ, CRIDCALC_FILE_TIME};
    if (info.has_results)
        for (int32_t p = CRIDCALC_FILE_RESULT_SCI; p <= CRIDCALC_FILE_RESULT_TIME; ++p) planes.push_back(p);
    if (info.has_truth)
        for (int32_t p = CRIDCALC_FILE_TRUE_RATE; p <= CRIDCALC_FILE_SPIKE_SIZE; ++p) planes.push_back(p);
    for (int64_t row0 = 0; row0 < rows; row0 += 256) {
        const int64_t n = std::min<int64_t>(256, rows - row0);
        for (int32_t p : planes) {
            const ptrdiff_t stride = static_cast<ptrdiff_t>(cols * (p == CRIDCALC_FILE_DQ ? 2 : 4));
            const int64_t reads = p <= CRIDCALC_FILE_TIME ? info.shape.reads : 1;
            for (int64_t k = 0; k < reads; ++k)
                if (cridcalc_file_read_rows(f, p, k, row0, n, strip.data(), stride, &o) != CRIDCALC_FILES_OK) return false;
        }
    }
    return true;
}

// The first tile of the exposure through the tile callback.
bool load_first_tile(cridcalc_file *f, const cridcalc_file_info &info, cridcalc_files_outcome &o)
{
    const int64_t reads = info.shape.reads, rows = std::min<int64_t>(16, info.shape.rows),
                  cols = std::min<int64_t>(16, info.shape.cols);
    std::vector<float> values(static_cast<size_t>(reads * rows * cols) * 3);
    std::vector<int16_t> dq(static_cast<size_t>(reads * rows * cols));
    const auto array = [&](void *data, ptrdiff_t e) {
        return cridcalc_array3{data, {rows * cols * e, cols * e, e}};
    };
    const size_t n = static_cast<size_t>(reads * rows * cols);
    cridcalc_tile t{};
    t.rows = rows, t.cols = cols, t.reads = reads;
    t.in = {array(values.data(), 4), array(values.data() + n, 4), array(dq.data(), 2), array(values.data() + 2 * n, 4)};
    if (cridcalc_file_load_tile(&t, f) == 0) return true;
    cridcalc_file_last_error(f, &o);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MemoryFile file(data, size);
    cridcalc_file *f = nullptr;
    cridcalc_file_info info;
    cridcalc_files_outcome o;
    if (cridcalc_file_open(file.path().c_str(), 0, &f, &info, &o) != CRIDCALC_FILES_OK) {
        expect_one_line_naming(o, file.path());
        return 0;
    }
    if (!read_every_strip(f, info, o) || !load_first_tile(f, info, o)) expect_one_line_naming(o, file.path());
    cridcalc_file_close(f);
    return 0;
}
