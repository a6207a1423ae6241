#include "guarded_block.h"

#include <sys/mman.h>
#include <unistd.h>

namespace robust {

namespace {

// Longer than an image group (1077608 bytes), so that group -1 or group n
// of a stack of n groups lies wholly inside a guard.
constexpr std::size_t GUARD_BYTES = 2u << 20;

std::size_t round_up(std::size_t bytes, std::size_t page) { return (bytes + page - 1) / page * page; }

}  // namespace

GuardedBlock::GuardedBlock(std::size_t size) : size_(size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = round_up(size, page);
    const std::size_t guard = round_up(GUARD_BYTES, page);
    mapping_size_ = guard + body + guard;
    // Reserved inaccessible; only the body is then opened.
    void *mapping = mmap(nullptr, mapping_size_, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    unsigned char *first = static_cast<unsigned char *>(mapping) + guard;
    if (mprotect(first, body, PROT_READ | PROT_WRITE) != 0) return;
    data_ = first + (body - size);
}

GuardedBlock::~GuardedBlock()
{
    if (mapping_) munmap(mapping_, mapping_size_);
}

}  // namespace robust
