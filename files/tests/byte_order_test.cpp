// The byte swaps against __builtin_bswap, value by value, for counts that
// end inside and outside the 16- and 32-byte blocks, in place and into
// another buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"

namespace {

template <typename Word>
Word reversed(Word w)
{
    if constexpr (sizeof(Word) == 2) return __builtin_bswap16(w);
    else return __builtin_bswap32(w);
}

template <typename Word>
void expect_every_value_swapped(size_t count, bool in_place)
{
    // One byte of offset keeps the loads and stores unaligned, as rows in a file are.
    std::vector<unsigned char> from(count * sizeof(Word) + 1), to(from.size(), 0xAB);
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::vector<unsigned char> original = from;
    unsigned char *target = in_place ? from.data() + 1 : to.data() + 1;
    files::swap_bytes(from.data() + 1, target, count, sizeof(Word));
    for (size_t i = 0; i < count; ++i) {
        Word was, now;
        std::memcpy(&was, original.data() + 1 + i * sizeof(Word), sizeof(Word));
        std::memcpy(&now, target + i * sizeof(Word), sizeof(Word));
        ASSERT_EQ(now, reversed(was)) << "value " << i << " of " << count;
    }
    if (!in_place) {
        EXPECT_EQ(from, original);
    }
    EXPECT_EQ((in_place ? from : to)[0], in_place ? original[0] : 0xAB) << "a byte before the values changed";
}

TEST(ByteOrder, EveryValueIsSwappedWhateverTheCount)
{
    for (size_t count : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 256, 1001})
        for (bool in_place : {false, true}) {
            expect_every_value_swapped<uint16_t>(count, in_place);
            expect_every_value_swapped<uint32_t>(count, in_place);
        }
}

}  // namespace
