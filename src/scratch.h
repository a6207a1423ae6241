// Zero-filled scratch arrays that free themselves. Allocation never throws:
// a failed allocation leaves the array empty, and the owner checks ok().
#ifndef CRIDCALC_SCRATCH_H
#define CRIDCALC_SCRATCH_H

#include <cstddef>
#include <cstdlib>

namespace cridcalc {

template <typename T>
class ScratchArray {
public:
    explicit ScratchArray(std::size_t n)
        : data_(n > 0 ? static_cast<T *>(std::calloc(n, sizeof(T))) : nullptr), size_(data_ ? n : 0)
    {
    }
    ~ScratchArray() { std::free(data_); }
    ScratchArray(const ScratchArray &) = delete;
    ScratchArray &operator=(const ScratchArray &) = delete;

    bool ok() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    T *data() { return data_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }

private:
    T *data_;
    std::size_t size_;
};

}  // namespace cridcalc

#endif
