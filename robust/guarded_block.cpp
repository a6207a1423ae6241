#include "guarded_block.h"

#include <sys/mman.h>
#include <unistd.h>

namespace robust {

GuardedBlock::GuardedBlock(std::size_t size) : size_(size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page - 1) / page * page;
    mapping_size_ = body + 2 * page;
    void *mapping = mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    unsigned char *first = static_cast<unsigned char *>(mapping) + page;
    if (mprotect(first, body, PROT_READ | PROT_WRITE) != 0) return;
    data_ = first + (body - size);
}

GuardedBlock::~GuardedBlock()
{
    if (mapping_) munmap(mapping_, mapping_size_);
}

}  // namespace robust
