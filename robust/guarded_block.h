// Memory for one caller record between two inaccessible regions, each
// longer than an image group: any access past either end of the record, by
// up to a whole group, faults at once instead of reading or corrupting
// neighbours.
#ifndef CRIDCALC_GUARDED_BLOCK_H
#define CRIDCALC_GUARDED_BLOCK_H

#include <cstddef>

namespace robust {

class GuardedBlock {
public:
    // size bytes ending exactly at the trailing guard region; size must be a
    // multiple of the record's alignment for the start to stay aligned.
    explicit GuardedBlock(std::size_t size);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;

    bool ok() const { return data_ != nullptr; }
    unsigned char *data() const { return data_; }
    unsigned char *end() const { return data_ + size_; }
    std::size_t size() const { return size_; }

private:
    void *mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace robust

#endif
