// The vector primitives of the row segments: lanes of floats and flag
// words, their loads and stores, the few operations whose exact rounding
// the segments rely on, lane bits and lane permutes. Included by row_segment_impl.h, once per
// lane count, inside its internal namespace: the includer defines
// CRIDCALC_SEGMENT_LANES and compiles for the instruction set of that
// width. No include guard, on purpose.
constexpr int kLanes = CRIDCALC_SEGMENT_LANES;
static_assert(kLanes <= kMaxLanes, "a segment fits the scratch blocks");

// The small helpers below run in the innermost loops; a call would move
// every vector through memory.
#define CRIDCALC_LANE_INLINE inline __attribute__((always_inline))
#define CRIDCALC_LANE_INLINE_LAMBDA __attribute__((always_inline))

typedef float LaneFloats __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t LaneInts __attribute__((vector_size(kLanes * sizeof(int32_t))));
typedef int16_t LaneShorts __attribute__((vector_size(kLanes * sizeof(int16_t))));
typedef double LaneDoubles __attribute__((vector_size(kLanes * sizeof(double))));

// Planes are read and written through memcpy: a segment may start at any
// element.
template <typename Vector, typename Element>
CRIDCALC_LANE_INLINE Vector load(const Element *first)
{
    Vector v;
    std::memcpy(&v, first, sizeof v);
    return v;
}

template <typename Vector, typename Element>
CRIDCALC_LANE_INLINE void store(Element *first, const Vector &v)
{
    std::memcpy(first, &v, sizeof v);
}

CRIDCALC_LANE_INLINE LaneInts load_words(const int16_t *first)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(LaneInts) == sizeof(__m512i)) {
        // The zero-masked forms, here and below: GCC 12 warns of the
        // placeholder source register in the unmasked ones.
        const __m512i wide = _mm512_maskz_cvtepi16_epi32(
            0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first)));
        LaneInts words;
        std::memcpy(&words, &wide, sizeof words);
        return words;
    }
#endif
#if defined(__AVX2__)
    // One widening load (the generic conversion takes four instructions).
    if constexpr (sizeof(LaneInts) == sizeof(__m256i)) {
        const __m256i wide = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(first)));
        LaneInts words;
        std::memcpy(&words, &wide, sizeof words);
        return words;
    }
#endif
    return __builtin_convertvector(load<LaneShorts>(first), LaneInts);
}

CRIDCALC_LANE_INLINE void store_words(int16_t *first, LaneInts words)
{
    store(first, __builtin_convertvector(words, LaneShorts));
}

CRIDCALC_LANE_INLINE LaneFloats splat(float v)
{
    LaneFloats lanes;
    for (int l = 0; l < kLanes; ++l) lanes[l] = v;
    return lanes;
}

// |v|, exactly: the sign bit cleared.
CRIDCALC_LANE_INLINE LaneFloats magnitude(LaneFloats v)
{
    return reinterpret_cast<LaneFloats>(reinterpret_cast<LaneInts>(v) & 0x7fffffff);
}

constexpr LaneInts kAllLanes = ~LaneInts{};

// result_value in every lane.
CRIDCALC_LANE_INLINE LaneFloats result_values(LaneFloats v)
{
    return v == v ? v : splat(std::numeric_limits<float>::quiet_NaN());
}

// Whether any lane holds a nonzero word.
CRIDCALC_LANE_INLINE bool any(LaneInts words)
{
#if defined(__AVX512F__)
    if constexpr (sizeof words == sizeof(__m512i)) {
        __m512i v;
        std::memcpy(&v, &words, sizeof v);
        return _mm512_test_epi32_mask(v, v) != 0;
    }
#endif
#if defined(__AVX2__)
    if constexpr (sizeof words == sizeof(__m256i)) {
        __m256i v;
        std::memcpy(&v, &words, sizeof v);
        return !_mm256_testz_si256(v, v);
    }
#endif
#if defined(__SSE2__)
    __m128i combined = _mm_setzero_si128();
    for (size_t k = 0; k < sizeof words / sizeof(__m128i); ++k) {
        __m128i part;
        std::memcpy(&part, reinterpret_cast<const char *>(&words) + k * sizeof part, sizeof part);
        combined = _mm_or_si128(combined, part);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(combined, _mm_setzero_si128())) != 0xFFFF;
#else
    int32_t combined = 0;
    for (int l = 0; l < kLanes; ++l) combined |= words[l];
    return combined != 0;
#endif
}

// The lanes of a mask (all bits of a lane set or none) as bits, lane l as
// bit l.
CRIDCALC_LANE_INLINE uint64_t lane_bits(LaneInts mask)
{
#if defined(__AVX512DQ__)
    if constexpr (sizeof mask == sizeof(__m512i)) {
        __m512i v;
        std::memcpy(&v, &mask, sizeof v);
        return _mm512_movepi32_mask(v);
    }
#endif
#if defined(__AVX2__)
    if constexpr (sizeof mask == sizeof(__m256)) {
        __m256 v;
        std::memcpy(&v, &mask, sizeof v);
        return static_cast<uint32_t>(_mm256_movemask_ps(v));
    }
#endif
#if defined(__SSE2__)
    if constexpr (sizeof mask == sizeof(__m128)) {
        __m128 v;
        std::memcpy(&v, &mask, sizeof v);
        return static_cast<uint32_t>(_mm_movemask_ps(v));
    }
#endif
    uint64_t bits = 0;
    for (int l = 0; l < kLanes; ++l) bits |= uint64_t{mask[l] != 0} << l;
    return bits;
}

// The lowest lane of nonzero bits.
CRIDCALC_LANE_INLINE int lowest_lane(uint64_t bits) { return __builtin_ctzll(bits); }

// The weight linfit gives a sample, (float)(1.0 / (double)(e * e)), formed
// as the float quotient 1.0f / (e * e), once per sample. The two are equal
// for every float e2 = e * e. Zeros, infinities and NaNs give the same
// infinities, zeros and NaNs both ways. Otherwise the exact q = 1 / e2 lies
// in double's normal range (2^-128 < |q| <= 2^149), so the double quotient
// is q(1 + d) with |d| <= 2^-53, and it rounds to a different float only if
// it reaches or crosses a midpoint m between neighbouring floats (odd
// multiples of 2^(k - 24) for 2^k <= |q| < 2^(k + 1), of 2^-150 below the
// normal range; the overflow threshold is one too). With e2 = B 2^b, B an
// integer below 2^24: m e2 = 1 would make m a power of 2, which is a float
// (2^-150 would need e2 = 2^150), so 1 - m e2 is a nonzero multiple of
// 2^(k - 24 + b) and |q - m| = |1 - m e2| / |e2| > 2^(k - 48) > 2^-49 |q|
// (below the normal range > 2^-174, against a double error <= 2^-179):
// more than the double rounding can move q. (Double rounding of a quotient
// is innocuous whenever 53 >= 2 * 24 + 2; GCC applies the same identity to
// rampfit.cpp's scalar expression.) Arithmetic.WeightIsTheDoubleQuotient
// checks it for every float e2, bit for bit.
CRIDCALC_LANE_INLINE LaneFloats fit_weight(LaneFloats e)
{
    const LaneFloats e2 = e * e;
    return 1.0f / e2;
}

// (float)sqrt(1.0 / (double)sum_tt), the sigma of the slope.
LaneFloats slope_sigma(LaneFloats sum_tt)
{
#if defined(__AVX512F__)
    if constexpr (sizeof(LaneFloats) == sizeof(__m512)) {
        // Eight lanes at a time: vsqrtpd is correctly rounded like std::sqrt.
        __m256 half[2];
        std::memcpy(half, &sum_tt, sizeof half);
        for (__m256 &h : half) {
            const __m512d sum = _mm512_maskz_cvtps_pd(0xFF, h);
            const __m512d root = _mm512_maskz_sqrt_pd(0xFF, _mm512_div_pd(_mm512_set1_pd(1.0), sum));
            h = _mm512_maskz_cvtpd_ps(0xFF, root);
        }
        LaneFloats sigma;
        std::memcpy(&sigma, half, sizeof sigma);
        return sigma;
    }
#endif
#if defined(__AVX2__)
    if constexpr (sizeof(LaneFloats) == sizeof(__m256)) {
        // Four lanes at a time: vsqrtpd is correctly rounded like std::sqrt.
        __m256 all;
        std::memcpy(&all, &sum_tt, sizeof all);
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d low = _mm256_sqrt_pd(_mm256_div_pd(one, _mm256_cvtps_pd(_mm256_castps256_ps128(all))));
        const __m256d high = _mm256_sqrt_pd(_mm256_div_pd(one, _mm256_cvtps_pd(_mm256_extractf128_ps(all, 1))));
        all = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
        LaneFloats sigma;
        std::memcpy(&sigma, &all, sizeof sigma);
        return sigma;
    }
#endif
    LaneDoubles v = 1.0 / __builtin_convertvector(sum_tt, LaneDoubles);
#if defined(__SSE2__)
    // Two lanes at a time: sqrtpd is correctly rounded like std::sqrt.
    for (size_t k = 0; k < sizeof v / sizeof(__m128d); ++k) {
        __m128d part;
        char *at = reinterpret_cast<char *>(&v) + k * sizeof part;
        std::memcpy(&part, at, sizeof part);
        part = _mm_sqrt_pd(part);
        std::memcpy(at, &part, sizeof part);
    }
#else
    for (int l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
#endif
    return __builtin_convertvector(v, LaneFloats);
}

// The lanes of bits, lane l as bit l, as a mask.
CRIDCALC_LANE_INLINE LaneInts lane_mask(uint64_t bits)
{
    static_assert(kLanes <= 32, "each lane's bit reaches it in an int32_t");
    LaneInts lane_index = {};
    for (int l = 0; l < kLanes; ++l) lane_index[l] = l;
    return ((LaneInts{} + static_cast<int32_t>(bits)) >> lane_index & 1) != 0;
}

// Where the instruction set permutes a whole vector's lanes, a LaneMoves
// moves lanes of one vector into another: lane l of the result takes the
// source lane named by byte l of a LaneOrder where bit l of taken is set,
// and keeps its own elsewhere.
//
// The lane numbers are gathered in general registers, a byte per lane: an
// array written lane by lane and read back as one vector would wait for
// the stores to drain (about a quarter of the time the pool spent taking
// lanes in).
struct LaneOrder {
    using Bytes = std::conditional_t<(kLanes > 8), unsigned __int128, uint64_t>;
    Bytes bytes = 0;

    void set(int to, int from) { bytes |= static_cast<Bytes>(from) << (to * 8); }
    uint64_t low() const { return static_cast<uint64_t>(bytes); }
    uint64_t high() const
    {
        if constexpr (sizeof bytes > 8) return static_cast<uint64_t>(bytes >> 64);
        return 0;
    }
};

#if CRIDCALC_SEGMENT_LANES == 16 && defined(__AVX512F__)
#define CRIDCALC_MOVES_LANES_AT_ONCE
class LaneMoves {
public:
    LaneMoves(const LaneOrder &from, uint64_t taken)
        : from_(_mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_set_epi64x(from.high(), from.low()))),
          taken_(static_cast<__mmask16>(taken))
    {
    }

    template <typename Vector>
    CRIDCALC_LANE_INLINE Vector operator()(Vector into, Vector v) const
    {
        __m512i value, kept;
        std::memcpy(&value, &v, sizeof value);
        std::memcpy(&kept, &into, sizeof kept);
        value = _mm512_mask_permutexvar_epi32(kept, taken_, from_, value);
        std::memcpy(&into, &value, sizeof into);
        return into;
    }

private:
    __m512i from_;
    __mmask16 taken_;
};
#elif CRIDCALC_SEGMENT_LANES == 8 && defined(__AVX2__)
#define CRIDCALC_MOVES_LANES_AT_ONCE
class LaneMoves {
public:
    LaneMoves(const LaneOrder &from, uint64_t taken)
        : from_(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(from.low())))
    {
        const LaneInts mask = lane_mask(taken);
        std::memcpy(&taken_, &mask, sizeof taken_);
    }

    template <typename Vector>
    CRIDCALC_LANE_INLINE Vector operator()(Vector into, Vector v) const
    {
        __m256i value, kept;
        std::memcpy(&value, &v, sizeof value);
        std::memcpy(&kept, &into, sizeof kept);
        value = _mm256_blendv_epi8(kept, _mm256_permutevar8x32_epi32(value, from_), taken_);
        std::memcpy(&into, &value, sizeof into);
        return into;
    }

private:
    __m256i from_, taken_;
};
#endif
