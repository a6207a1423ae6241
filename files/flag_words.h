// The union of flag words: a pixel's flags over all its reads, which the
// run's summary and the quicklook's map both count.
#ifndef CRIDCALC_FILES_FLAG_WORDS_H
#define CRIDCALC_FILES_FLAG_WORDS_H

#include <cstdint>
#include <cstring>

namespace files {

// into[c] |= words[c] for c < n, four words per 64-bit operation: the
// compiler keeps the plain loop scalar, since it cannot rule out overlap.
inline void or_words(int16_t *into, const int16_t *words, int64_t n)
{
    int64_t c = 0;
    for (; c + 4 <= n; c += 4) {
        uint64_t a, b;
        std::memcpy(&a, into + c, sizeof a);
        std::memcpy(&b, words + c, sizeof b);
        a |= b;
        std::memcpy(into + c, &a, sizeof a);
    }
    for (; c < n; ++c) into[c] = static_cast<int16_t>(into[c] | words[c]);
}

}  // namespace files

#endif
