// Zero-filled scratch arrays that free themselves. Allocation never throws:
// a failed allocation leaves the array empty, and the owner checks ok().
// Elements of types aligned beyond what calloc guarantees (vectors) get
// storage aligned for them.
#ifndef CRIDCALC_SCRATCH_H
#define CRIDCALC_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cridcalc {

template <typename T>
class ScratchArray {
public:
    explicit ScratchArray(std::size_t n) : data_(allocate(n)), size_(data_ ? n : 0) {}
    ~ScratchArray() { std::free(data_); }
    ScratchArray(const ScratchArray &) = delete;
    ScratchArray &operator=(const ScratchArray &) = delete;

    bool ok() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    T *data() { return data_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }

private:
    static T *allocate(std::size_t n)
    {
        if (n == 0) return nullptr;
        if (alignof(T) <= alignof(std::max_align_t))
            return static_cast<T *>(std::calloc(n, sizeof(T)));
        if (n > SIZE_MAX / sizeof(T)) return nullptr;
        // sizeof(T) is a multiple of alignof(T), as aligned_alloc requires.
        void *p = std::aligned_alloc(alignof(T), n * sizeof(T));
        if (p) std::memset(p, 0, n * sizeof(T));
        return static_cast<T *>(p);
    }

    T *data_;
    std::size_t size_;
};

}  // namespace cridcalc

#endif
