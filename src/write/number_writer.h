// Number formatting: integral doubles through a table-driven integer
// writer, everything else through Grisu2 (Loitsch 2010) on 64-bit extended
// floats with cached powers of ten. Pure functions over constant tables: no
// allocation, no locale, no formatted printing. The text always reads back
// to the same double, but Grisu2 does not always find the shortest form.
#ifndef TOVREL_WRITE_NUMBER_WRITER_H
#define TOVREL_WRITE_NUMBER_WRITER_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "core/eisel_lemire_table.h"
#include "write/strbuf.h"

// An extended float: the value is frac * 2^exp.
typedef struct tovrel_fp {
  uint64_t frac;
  int exp;
} tovrel_fp_t;

// Layout of a binary64.
static constexpr uint64_t tovrel_dbl_fraction_mask = 0x000FFFFFFFFFFFFFULL;
static constexpr uint64_t tovrel_dbl_exponent_mask = 0x7FF0000000000000ULL;
static constexpr uint64_t tovrel_dbl_hidden_bit = 0x0010000000000000ULL;
static constexpr uint64_t tovrel_dbl_sign_mask = 0x8000000000000000ULL;
static constexpr int tovrel_dbl_exponent_bias = 1023 + 52;

// The cached powers are 10^k for k = -348, -340, ..., 340; the search picks
// one that scales the boundaries' binary exponent into -60..-32, which keeps
// the integer part of the scaled value below 2^32.
static constexpr int tovrel_npowers = 87;
static constexpr int tovrel_first_power = -348;
static constexpr int tovrel_power_step = 8;
static constexpr int tovrel_min_target_exp = -60;
static constexpr int tovrel_max_target_exp = -32;
static constexpr double tovrel_one_log_ten = 0.30102999566398114;  // log10(2)

// Largest integral magnitude a double holds exactly together with all its
// neighbours, 2^53 - 1; integral values up to it take the integer writer.
static constexpr double tovrel_max_exact_integer = 9007199254740991.0;

// Entry i is 10^(-348 + 8i): the nearest 64-bit significand with its top bit
// set and the matching binary exponent. These are every eighth power of the
// parser's table, which starts at 10^-348 and follows the same rounding rule.
static constexpr std::array<tovrel_fp_t, tovrel_npowers> tovrel_make_powers_ten() {
  std::array<tovrel_fp_t, tovrel_npowers> table{};
  for (int i = 0; i < tovrel_npowers; i++) {
    table[i].frac = tovrel_eisel_lemire_mantissa[tovrel_power_step * i];
    table[i].exp = tovrel_eisel_lemire_exp[tovrel_power_step * i];
  }
  return table;
}
static constexpr std::array<tovrel_fp_t, tovrel_npowers> tovrel_powers_ten = tovrel_make_powers_ten();
static_assert(tovrel_eisel_lemire_first_q == tovrel_first_power);
static_assert(tovrel_first_power + tovrel_power_step * (tovrel_npowers - 1) <= tovrel_eisel_lemire_last_q);

// Powers of ten in descending order: entry i is 10^(19 - i).
static constexpr std::array<uint64_t, 20> tovrel_make_tens() {
  std::array<uint64_t, 20> table{};
  uint64_t p = 1;
  for (int i = 19; i >= 0; i--) {
    table[i] = p;
    p *= 10;
  }
  return table;
}
static constexpr std::array<uint64_t, 20> tovrel_tens = tovrel_make_tens();

// "00", "01", ..., "99" end to end, then a NUL: the pair for n starts at 2n.
static constexpr std::array<char, 201> tovrel_make_digit_table() {
  std::array<char, 201> table{};
  for (int n = 0; n < 100; n++) {
    table[2 * n] = static_cast<char>('0' + n / 10);
    table[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return table;
}
static constexpr std::array<char, 201> tovrel_digit_table = tovrel_make_digit_table();

// Number of decimal digits of v (1 for 0).
static inline int tovrel_decimal_digits(uint64_t v) {
  v |= 1;
  int approx = ((64 - __builtin_clzll(v)) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return approx + (v >= tovrel_tens[19 - approx] ? 1 : 0);
}

// Lane arithmetic of the eight-digit text below: each constant divides
// every lane of a word at once, exactly over the lane's range.
static constexpr uint64_t tovrel_lane_hundreds = 10486;  // n * 10486 >> 20 is n / 100 for n < 10^4
static constexpr uint64_t tovrel_lane_tens = 103;        // n * 103 >> 10 is n / 10 for n < 100
static constexpr uint64_t tovrel_hundreds_lanes = 0x0000007F0000007FULL;  // a quotient below 100 in each 32-bit lane
static constexpr uint64_t tovrel_tens_lanes = 0x000F000F000F000FULL;      // a quotient below 10 in each 16-bit lane
static constexpr uint64_t tovrel_ascii_zeros = 0x3030303030303030ULL;     // '0' in every byte

static constexpr bool tovrel_lane_quotients_exact() {
  for (uint64_t n = 0; n < 10000; n++) {
    if ((n * tovrel_lane_hundreds >> 20) != n / 100) return false;
  }
  for (uint64_t n = 0; n < 100; n++) {
    if ((n * tovrel_lane_tens >> 10) != n / 10) return false;
  }
  return true;
}
static_assert(tovrel_lane_quotients_exact());

// Eight decimal digits of v < 10^8 as text in one word, the first digit in
// its lowest byte: the two halves of four digits, then their pairs, then
// single digits, all lanes split at once. No lane's product reaches the
// next lane.
static inline uint64_t tovrel_eight_digits(uint32_t v) {
  uint64_t halves = (v / 10000) | static_cast<uint64_t>(v % 10000) << 32;
  uint64_t hundreds = (halves * tovrel_lane_hundreds >> 20) & tovrel_hundreds_lanes;
  uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  uint64_t tens = (pairs * tovrel_lane_tens >> 10) & tovrel_tens_lanes;
  return (tens | (pairs - tens * 10) << 8) + tovrel_ascii_zeros;
}

// Writes `val` in decimal (a leading minus when negative); returns the length,
// at most 20. Digits are laid from the end, two per division by 100.
static inline int tovrel_write_i64(char *buf, int64_t val) {
  int sign = 0;
  uint64_t magnitude = static_cast<uint64_t>(val);
  if (val < 0) {
    *buf++ = '-';
    sign = 1;
    magnitude = 0 - magnitude;  // also right for INT64_MIN
  }
  int ndigits = tovrel_decimal_digits(magnitude);
  char *p = buf + ndigits;
  // Four digits per division, each group as two independent pairs.
  while (magnitude >= 10000) {
    uint32_t group = static_cast<uint32_t>(magnitude % 10000);
    magnitude /= 10000;
    p -= 4;
    memcpy(p, &tovrel_digit_table[2 * (group / 100)], 2);
    memcpy(p + 2, &tovrel_digit_table[2 * (group % 100)], 2);
  }
  while (magnitude >= 100) {
    uint64_t r = magnitude % 100;
    magnitude /= 100;
    p -= 2;
    memcpy(p, &tovrel_digit_table[2 * r], 2);
  }
  if (magnitude < 10) {
    *--p = static_cast<char>('0' + magnitude);
  } else {
    p -= 2;
    memcpy(p, &tovrel_digit_table[2 * magnitude], 2);
  }
  return ndigits + sign;
}

// The bit pattern of d, reinterpreted.
static inline uint64_t tovrel_get_dbits(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return bits;
}

// d's magnitude as frac * 2^exp, subnormals included.
static inline tovrel_fp_t tovrel_build_fp(double d) {
  uint64_t bits = tovrel_get_dbits(d);
  tovrel_fp_t fp;
  fp.frac = bits & tovrel_dbl_fraction_mask;
  int biased = static_cast<int>((bits & tovrel_dbl_exponent_mask) >> 52);
  if (biased) {
    fp.frac += tovrel_dbl_hidden_bit;
    fp.exp = biased - tovrel_dbl_exponent_bias;
  } else {
    fp.exp = 1 - tovrel_dbl_exponent_bias;
  }
  return fp;
}

// Shifts a non-zero significand up until its top bit is set.
static inline void tovrel_normalize(tovrel_fp_t *fp) {
  if (fp->frac == 0) return;
  int shift = __builtin_clzll(fp->frac);
  fp->frac <<= shift;
  fp->exp -= shift;
}

// The midpoints to the neighbouring doubles, both on the upper one's
// normalised exponent. The lower gap is half as wide when the significand is
// a power of two.
static inline void tovrel_get_normalized_boundaries(const tovrel_fp_t *fp, tovrel_fp_t *lower, tovrel_fp_t *upper) {
  upper->frac = (fp->frac << 1) + 1;
  upper->exp = fp->exp - 1;
  tovrel_normalize(upper);

  int l_shift = fp->frac == tovrel_dbl_hidden_bit ? 2 : 1;
  lower->frac = (fp->frac << l_shift) - 1;
  lower->exp = fp->exp - l_shift;
  lower->frac <<= lower->exp - upper->exp;
  lower->exp = upper->exp;
}

// The upper 64 bits of the 128-bit product, rounded half up. Adding 2^63
// before taking the top half gives the same result as summing the four
// 32x32-bit partial products with 2^31 of rounding.
static inline tovrel_fp_t tovrel_multiply(const tovrel_fp_t *a, const tovrel_fp_t *b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a->frac) * b->frac;
  product += static_cast<uint64_t>(1) << 63;
  tovrel_fp_t fp;
  fp.frac = static_cast<uint64_t>(product >> 64);
  fp.exp = a->exp + b->exp + 64;
  return fp;
}

// Index of the cached power that brings binary exponent `exp` into the
// target window: an estimate, then a walk to the first entry that fits.
static constexpr int tovrel_cached_power_search(int exp) {
  int approx = static_cast<int>(-(exp + tovrel_npowers) * tovrel_one_log_ten);
  int idx = (approx - tovrel_first_power) / tovrel_power_step;
  for (;;) {
    if (idx < 0) idx = 0;
    if (idx > tovrel_npowers - 1) idx = tovrel_npowers - 1;
    int current = exp + tovrel_powers_ten[idx].exp + 64;
    if (current < tovrel_min_target_exp && idx < tovrel_npowers - 1) {
      idx++;
    } else if (current > tovrel_max_target_exp && idx > 0) {
      idx--;
    } else {
      return idx;
    }
  }
}

// Binary exponents of a normalised upper boundary. The smallest subnormal's
// boundary, 3 * 2^-1075, normalises with a shift of 62; a normal double's,
// (2f + 1) * 2^(e - 1076) with 2^52 <= f < 2^53, with a shift of 10, which
// gives 960 for the largest exponent, e = 2046.
static constexpr int tovrel_min_boundary_exp = -1075 - 62;
static constexpr int tovrel_max_boundary_exp = 2046 - 1076 - 10;

// The search's answer for every exponent a double can produce, so that the
// conversion pays one load instead of a multiplication and a walk.
static constexpr std::array<uint8_t, tovrel_max_boundary_exp - tovrel_min_boundary_exp + 1>
tovrel_make_cached_power_index() {
  std::array<uint8_t, tovrel_max_boundary_exp - tovrel_min_boundary_exp + 1> table{};
  for (int exp = tovrel_min_boundary_exp; exp <= tovrel_max_boundary_exp; exp++) {
    table[exp - tovrel_min_boundary_exp] = static_cast<uint8_t>(tovrel_cached_power_search(exp));
  }
  return table;
}
static constexpr auto tovrel_cached_power_index = tovrel_make_cached_power_index();

// The cached power for the normalised upper boundary's exponent `exp`;
// `k` is its decimal exponent.
static inline tovrel_fp_t tovrel_find_cachedpow10(int exp, int *k) {
  int idx = tovrel_cached_power_index[exp - tovrel_min_boundary_exp];
  *k = tovrel_first_power + idx * tovrel_power_step;
  return tovrel_powers_ten[idx];
}

// Lowers the last digit while that brings the digits closer to the value
// without leaving the rounding interval.
static inline void tovrel_round_digit(char *digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t kappa,
                                      uint64_t frac) {
  while (rem < frac && delta - rem >= kappa && (rem + kappa < frac || frac - rem > rem + kappa - frac)) {
    digits[ndigits - 1]--;
    rem += kappa;
  }
}

// Digit generation state shared by the integer-part steps.
typedef struct tovrel_digit_state {
  char *digits;
  int idx;          // digits written
  int kappa;        // decimal places of the integer part not yet generated
  int *K;
  uint32_t part1;   // integer part still to generate
  uint64_t part2;   // fraction part, scaled by 2^shift
  uint64_t delta;   // width of the rounding interval
  uint64_t wfrac;   // distance from the upper boundary to the value
  int shift;
} tovrel_digit_state_t;

// Integer-part steps for the place values 10^(Place-1) down to 1, each run
// only once `kappa` has come down to its place; true when the digits so far
// end the generation. The divisors are constants, so no step divides.
template <int Place>
static inline bool tovrel_integer_digits(tovrel_digit_state_t *st) {
  if constexpr (Place == 0) {
    return false;
  } else {
    constexpr uint32_t divisor = static_cast<uint32_t>(tovrel_tens[20 - Place]);
    if (st->kappa >= Place) {
      uint32_t digit = st->part1 / divisor;
      st->digits[st->idx++] = static_cast<char>('0' + digit);
      st->part1 -= digit * divisor;
      st->kappa--;
      uint64_t rest = (static_cast<uint64_t>(st->part1) << st->shift) + st->part2;
      if (rest <= st->delta) {
        *st->K += st->kappa;
        tovrel_round_digit(st->digits, st->idx, st->delta, rest, static_cast<uint64_t>(divisor) << st->shift,
                           st->wfrac);
        return true;
      }
    }
    return tovrel_integer_digits<Place - 1>(st);
  }
}

// Generates digits of the scaled upper boundary until the rest falls inside
// the interval to the lower one; adds the dropped decimal places to *K.
static inline int tovrel_generate_digits(tovrel_digit_state_t st, char *digits, int *K) {
  st.digits = digits;
  st.idx = 0;
  st.K = K;
  uint64_t one = static_cast<uint64_t>(1) << st.shift;
  // Integer part. Its leading zero digits (of ten places) are skipped
  // outright: with nothing taken off, the rest would be all of upper->frac,
  // which always exceeds delta, so none of them could end the generation.
  st.kappa = tovrel_decimal_digits(st.part1);
  if (tovrel_integer_digits<10>(&st)) return st.idx;

  // Fraction part: one digit per multiplication by ten. The integer part
  // left at least one digit, so zeros here are never leading ones. The
  // stopping test above is "at most", this one "below".
  uint64_t part2 = st.part2, delta = st.delta, mask = one - 1;
  char *out = digits + st.idx;
  int places = 0;
  for (;;) {
    part2 *= 10;
    delta *= 10;
    places++;
    *out++ = static_cast<char>('0' + (part2 >> st.shift));
    part2 &= mask;
    if (part2 < delta) break;
  }
  *K -= places;
  // The distance to the value scales with the places generated, 10^places,
  // the factor saturating at 10^19.
  uint64_t scale = tovrel_tens[places < 19 ? 19 - places : 0];
  int ndigits = st.idx + places;
  tovrel_round_digit(digits, ndigits, delta, part2, one, st.wfrac * scale);
  return ndigits;
}

// Scales d's magnitude and its boundaries by the cached power 10^k that
// brings them into the generation's range, and returns k.
static inline int tovrel_scaled_boundaries(double d, tovrel_fp_t *w, tovrel_fp_t *lower, tovrel_fp_t *upper) {
  *w = tovrel_build_fp(d);
  tovrel_get_normalized_boundaries(w, lower, upper);
  tovrel_normalize(w);
  int k;
  tovrel_fp_t cp = tovrel_find_cachedpow10(upper->exp, &k);
  *w = tovrel_multiply(w, &cp);
  *upper = tovrel_multiply(upper, &cp);
  *lower = tovrel_multiply(lower, &cp);
  lower->frac++;
  upper->frac--;
  return k;
}

// The generation state of the scaled value and boundaries.
static inline tovrel_digit_state_t tovrel_digit_state_of(const tovrel_fp_t *w, const tovrel_fp_t *lower,
                                                         const tovrel_fp_t *upper) {
  tovrel_digit_state_t st{};
  st.wfrac = upper->frac - w->frac;
  st.delta = upper->frac - lower->frac;
  st.shift = -upper->exp;
  // The scaled exponent lies in -60..-32 and the scaled boundary, a product
  // of two normalised significands, is at least 2^62 - 1: the integer part
  // is below 2^32 and not zero.
  st.part1 = static_cast<uint32_t>(upper->frac >> st.shift);
  st.part2 = upper->frac & ((static_cast<uint64_t>(1) << st.shift) - 1);
  return st;
}

// The cached power 10^4 is exact: 10000 * 2^50, entry 44.
static constexpr int tovrel_common_scale_index = 44;
static_assert(tovrel_first_power + tovrel_power_step * tovrel_common_scale_index == 4);
static_assert(tovrel_powers_ten[tovrel_common_scale_index].frac == 10000ULL << 50);
static_assert(tovrel_powers_ten[tovrel_common_scale_index].exp == -50);

// A normal double's upper boundary, (2f + 1) * 2^(e - 1076) with the hidden
// bit in f, normalises with a shift of 10: its exponent is e - 1086 for the
// biased exponent e.
static constexpr int tovrel_normal_upper_exp(int biased) { return biased - 1086; }

// Whether the search picks 10^4 for the normal doubles of biased exponent e.
static constexpr bool tovrel_takes_common_scale(int biased) {
  return tovrel_cached_power_index[tovrel_normal_upper_exp(biased) - tovrel_min_boundary_exp] ==
         tovrel_common_scale_index;
}

// The first biased exponent whose doubles take 10^4 (0 when none does).
static constexpr int tovrel_find_first_common_biased() {
  for (int biased = 1; biased < 2047; biased++) {
    if (tovrel_takes_common_scale(biased)) return biased;
  }
  return 0;
}
static constexpr int tovrel_common_first_biased = tovrel_find_first_common_biased();

// The end of the run of biased exponents from the first that take 10^4.
static constexpr int tovrel_find_common_end(int first) {
  int biased = first;
  while (biased < 2047 && tovrel_takes_common_scale(biased)) biased++;
  return biased;
}
static constexpr int tovrel_common_end_biased = tovrel_find_common_end(tovrel_common_first_biased);

// Whether no biased exponent outside [first, end) takes 10^4.
static constexpr bool tovrel_common_scale_is_one_run(int first, int end) {
  for (int biased = 1; biased < 2047; biased++) {
    if ((biased < first || biased >= end) && tovrel_takes_common_scale(biased)) return false;
  }
  return true;
}
static_assert(tovrel_common_first_biased > 0);
static_assert(tovrel_common_scale_is_one_run(tovrel_common_first_biased, tovrel_common_end_biased));

// The generation state of a normal double whose biased exponent takes 10^4,
// computed without the products: scaling by 10000 * 2^50 a boundary whose
// significand is c * 2^10 gives exactly c * 625 with nothing to round, so
// the upper boundary is (2f + 1) * 625 and the value 2f * 625 on the
// exponent biased - 1072. The lower boundary is (2f - 1) * 625, or, when f
// is a power of two, (4f - 1) * 625 / 2, whose half the rounding adds. The
// same one-unit narrowing then gives a distance 624 from the upper boundary
// to the value and an interval 1248 wide, or 935 for a power of two.
static inline tovrel_digit_state_t tovrel_common_scale_state(uint64_t bits, int biased) {
  uint64_t f = (bits & tovrel_dbl_fraction_mask) | tovrel_dbl_hidden_bit;
  tovrel_digit_state_t st{};
  uint64_t upper = (2 * f + 1) * 625 - 1;
  st.wfrac = 624;
  st.delta = f == tovrel_dbl_hidden_bit ? 935 : 1248;
  st.shift = 1072 - biased;
  st.part1 = static_cast<uint32_t>(upper >> st.shift);
  st.part2 = upper & ((static_cast<uint64_t>(1) << st.shift) - 1);
  return st;
}

// Writes the n digits of v < 10^n, 1 <= n <= 4, at `out` with one 4-byte
// store of two digit pairs whose leading zeros are shifted out; the 4 - n
// bytes after the digits are overwritten too.
static inline void tovrel_store_digits4(char *out, uint32_t v, int n) {
  uint16_t high, low;
  memcpy(&high, &tovrel_digit_table[2 * (v / 100)], 2);
  memcpy(&low, &tovrel_digit_table[2 * (v % 100)], 2);
  uint32_t word = (high | static_cast<uint32_t>(low) << 16) >> (8 * (4 - n));
  memcpy(out, &word, sizeof word);
}

// The fraction part's generation: the rest below one and the interval's
// width, both scaled by 10 per place generated, and the places so far.
typedef struct tovrel_fraction_state {
  uint64_t rest;
  uint64_t delta;
  int places;
} tovrel_fraction_state_t;

// Writes fraction digits at `out`, one per step, until the rest falls
// below delta; returns the end.
static inline char *tovrel_fraction_digits(char *out, tovrel_fraction_state_t *fr, int shift) {
  uint64_t mask = (static_cast<uint64_t>(1) << shift) - 1;
  for (;;) {
    fr->rest *= 10;
    fr->delta *= 10;
    fr->places++;
    *out++ = static_cast<char>('0' + (fr->rest >> shift));
    fr->rest &= mask;
    if (fr->rest < fr->delta) return out;
  }
}

// Eight fraction digits per step while the interval's width, scaled by
// 10^8, stays below one (2^shift): the generation can then stop within the
// eight only after a digit whose followers in the eight are all zeros and
// where the rest after the eight falls below that scaled width, because any
// nonzero digit among the followers alone leaves a rest of at least one.
// So one 128-bit product gives the eight digits and the rest after them,
// and the trailing zeros of the eight give the place where a stop falls.
// Returns the end of the digits and sets *stopped when the generation
// ended; the bytes of the eight past a stop are left behind the end.
static inline char *tovrel_fraction_digit_octets(char *out, tovrel_fraction_state_t *fr, int shift, bool *stopped) {
  uint64_t mask = (static_cast<uint64_t>(1) << shift) - 1;
  // delta < 2^(shift - 27) makes delta * 10^8 < 2^shift, as 10^8 < 2^27.
  while (fr->delta < (mask >> 27)) {
    unsigned __int128 product = static_cast<unsigned __int128>(fr->rest) * 100000000;
    uint32_t eight = static_cast<uint32_t>(product >> shift);
    uint64_t rest = static_cast<uint64_t>(product) & mask;
    uint64_t delta = fr->delta * 100000000;
    uint64_t text = tovrel_eight_digits(eight);
    memcpy(out, &text, sizeof text);
    if (rest >= delta) {
      fr->rest = rest;
      fr->delta = delta;
      fr->places += 8;
      out += 8;
      continue;
    }
    int zeros = 0;
    while (zeros < 7 && eight % 10 == 0) {
      eight /= 10;
      rest /= 10;
      zeros++;
    }
    fr->rest = rest;
    fr->delta = fr->delta * static_cast<uint64_t>(tovrel_tens[11 + zeros]);
    fr->places += 8 - zeros;
    *stopped = true;
    return out + 8 - zeros;
  }
  return out;
}

// Largest shift for which a rest times 100 still fits in 64 bits
// (100 < 2^7).
static constexpr int tovrel_pair_step_max_shift = 57;

// The same digits two per step, for shift <= 57: the rest times 100 gives
// both, stored as one pair, and the rest times 10 tells whether the first
// already ends the digits (the pair's second byte is then left past the
// end, for the caller to overwrite or ignore).
static inline char *tovrel_fraction_digit_pairs(char *out, tovrel_fraction_state_t *fr, int shift) {
  uint64_t mask = (static_cast<uint64_t>(1) << shift) - 1;
  for (;;) {
    uint64_t tenfold = fr->rest * 10, hundredfold = fr->rest * 100;
    memcpy(out, &tovrel_digit_table[2 * (hundredfold >> shift)], 2);
    uint64_t delta10 = fr->delta * 10;
    if ((tenfold & mask) < delta10) {
      fr->rest = tenfold & mask;
      fr->delta = delta10;
      fr->places++;
      return out + 1;
    }
    fr->rest = hundredfold & mask;
    fr->delta *= 100;
    fr->places += 2;
    out += 2;
    if (fr->rest < fr->delta) return out;
  }
}

// The scale 10^4, which the cached powers give to magnitudes from about
// 10^-3 to 10^5, where most data lies.
static constexpr int tovrel_common_scale = 4;

// The text of a value at the common scale whose integer part (2 to 8
// digits) cannot end the generation, written straight into `dest`: every
// such value is laid out as a plain decimal with the point at a place known
// before the fraction digits are generated, kappa - 4, so the digits need
// no copy. The fraction digits stop and are rounded as in
// tovrel_generate_digits.
static inline int tovrel_write_common_scale(char *dest, const tovrel_digit_state_t *st, int kappa) {
  char *out = dest;
  if (kappa <= tovrel_common_scale) {
    // "0." and 4 - kappa zeros, at most two.
    memcpy(out, "0.00", 4);
    out += 2 + tovrel_common_scale - kappa;
    tovrel_store_digits4(out, st->part1, kappa);
    out += kappa;
  } else {
    tovrel_store_digits4(out, st->part1 / 10000, kappa - tovrel_common_scale);
    out += kappa - tovrel_common_scale;
    *out = '.';
    tovrel_store_digits4(out + 1, st->part1 % 10000, 4);
    out += 5;
  }
  tovrel_fraction_state_t fr{st->part2, st->delta, 0};
  uint64_t one = static_cast<uint64_t>(1) << st->shift;
  bool stopped = false;
  out = tovrel_fraction_digit_octets(out, &fr, st->shift, &stopped);
  if (!stopped) {
    out = st->shift <= tovrel_pair_step_max_shift ? tovrel_fraction_digit_pairs(out, &fr, st->shift)
                                                   : tovrel_fraction_digits(out, &fr, st->shift);
  }
  uint64_t scale = tovrel_tens[fr.places < 19 ? 19 - fr.places : 0];
  tovrel_round_digit(out - 1, 1, fr.delta, fr.rest, one, st->wfrac * scale);
  return static_cast<int>(out - dest);
}

// Scratch sizes of the conversion. The digit buffer holds at most 18
// digits but is read in fixed blocks of 24 bytes starting up to 18 bytes in;
// the output may be written up to 44 bytes past its start, though no text
// is longer than 24 characters. Fixed-size copies compile to a few moves
// where copies of the exact length would be library calls.
static constexpr size_t tovrel_digits_size = 48;
static constexpr size_t tovrel_number_room = 64;
static constexpr size_t tovrel_copy_block = 24;

// Lays out digits * 10^K: as a plain integer while few trailing zeros are
// needed, as a plain decimal for moderate exponents, else in exponent form
// with an explicit sign and no leading zeros in the exponent.
static inline int tovrel_emit_digits(const char *digits, int ndigits, char *dest, int K, bool neg) {
  static const char zeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  int exp = std::abs(K + ndigits - 1);
  int max_trailing_zeros = neg ? 6 : 7;

  // Here K < max_trailing_zeros, so one block of eight zeros suffices.
  if (K >= 0 && exp < ndigits + max_trailing_zeros) {
    memcpy(dest, digits, tovrel_copy_block);
    memcpy(dest + ndigits, zeros, sizeof zeros);
    return ndigits + K;
  }

  if (K < 0 && (K > -7 || exp < 4)) {
    int offset = ndigits + K;
    if (offset <= 0) {
      // At most 6 zeros after the point: K > -7, or exp < 4 with exp = 1 - offset.
      int lead = -offset;
      dest[0] = '0';
      dest[1] = '.';
      memcpy(dest + 2, zeros, sizeof zeros);
      memcpy(dest + 2 + lead, digits, tovrel_copy_block);
      return ndigits + 2 + lead;
    }
    memcpy(dest, digits, tovrel_copy_block);
    dest[offset] = '.';
    memcpy(dest + offset + 1, digits + offset, tovrel_copy_block);
    return ndigits + 1;
  }

  int cap = neg ? 17 : 18;
  if (ndigits > cap) ndigits = cap;
  int idx = 0;
  dest[idx++] = digits[0];
  if (ndigits > 1) {
    dest[idx++] = '.';
    memcpy(dest + idx, digits + 1, tovrel_copy_block);
    idx += ndigits - 1;
  }
  dest[idx++] = 'e';
  dest[idx++] = K + ndigits - 1 < 0 ? '-' : '+';
  int hundreds = 0;
  if (exp > 99) {
    hundreds = exp / 100;
    dest[idx++] = static_cast<char>('0' + hundreds);
    exp -= hundreds * 100;
  }
  if (exp > 9) {
    int tens = exp / 10;
    dest[idx++] = static_cast<char>('0' + tens);
    exp -= tens * 10;
  } else if (hundreds) {
    dest[idx++] = '0';
  }
  dest[idx++] = static_cast<char>('0' + exp % 10);
  return idx;
}

// Writes any double (at most 24 characters, no terminator, into a block of
// tovrel_number_room bytes); returns the length. Infinities and NaN, which
// JSON cannot hold, become null.
static inline int tovrel_fpconv_dtoa(double d, char *dest) {
  uint64_t bits = tovrel_get_dbits(d);
  if ((bits & tovrel_dbl_exponent_mask) == tovrel_dbl_exponent_mask) {
    memcpy(dest, "null", 4);
    return 4;
  }
  int len = 0;
  bool neg = false;
  if (bits & tovrel_dbl_sign_mask) {
    dest[len++] = '-';
    neg = true;
  }
  if ((bits & ~tovrel_dbl_sign_mask) == 0) {
    dest[len++] = '0';
    return len;
  }
  int biased = static_cast<int>((bits & tovrel_dbl_exponent_mask) >> 52);
  tovrel_digit_state_t st;
  int k;
  if (biased >= tovrel_common_first_biased && biased < tovrel_common_end_biased) {
    st = tovrel_common_scale_state(bits, biased);
    k = tovrel_common_scale;
  } else {
    tovrel_fp_t w, lower, upper;
    k = tovrel_scaled_boundaries(d, &w, &lower, &upper);
    st = tovrel_digit_state_of(&w, &lower, &upper);
  }
  // Every rest of the integer part is at least part2, so when part2
  // exceeds delta the integer part goes out whole.
  if (k == tovrel_common_scale && st.part2 > st.delta) {
    int kappa = tovrel_decimal_digits(st.part1);
    // The decimal exponent kappa - 5 is then below 4 in magnitude: plain.
    if (kappa >= 2 && kappa <= 8) return len + tovrel_write_common_scale(dest + len, &st, kappa);
  }
  char digits[tovrel_digits_size];
  int K = -k;
  int ndigits = tovrel_generate_digits(st, digits, &K);
  return len + tovrel_emit_digits(digits, ndigits, dest + len, K, neg);
}

// The text of a number node (at most 24 characters, into a block of
// tovrel_number_room bytes): "-0" for negative zero,
// the integer writer for integral values up to 2^53 - 1 in magnitude, Grisu2
// for everything else.
static inline int tovrel_format_number(double v, char *dest) {
  if (tovrel_get_dbits(v) == tovrel_dbl_sign_mask) {
    memcpy(dest, "-0", 2);
    return 2;
  }
  if (v >= -tovrel_max_exact_integer && v <= tovrel_max_exact_integer) {
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) return tovrel_write_i64(dest, i);
  }
  return tovrel_fpconv_dtoa(v, dest);
}

// The bits of 2^32. Read as integers, the bits of +0.0 and of the positive
// doubles below 2^32 are exactly those below these; negative zero, negative
// values and NaN all lie above.
static constexpr uint64_t tovrel_small_integer_end = 0x41F0000000000000ULL;
static_assert(tovrel_small_integer_end == std::bit_cast<uint64_t>(4294967296.0));

// Writes the text of a number node at `out` (a block of tovrel_number_room
// bytes) and returns its end. Integers from 0 to 2^32 - 1, the counts and
// identifiers of most documents, are written in the caller's frame, where
// the call of the general formatter would save and restore every register
// its conversion uses.
static inline __attribute__((always_inline)) char *tovrel_write_number(char *out, double v) {
  if (tovrel_get_dbits(v) < tovrel_small_integer_end) {
    uint32_t i = static_cast<uint32_t>(v);
    if (static_cast<double>(i) == v) {
      return out + tovrel_write_i64(out, i);
    }
  }
  return out + tovrel_format_number(v, out);
}

// Appends the text of a number node.
static inline void tovrel_append_number(tovrel_strbuf_t *sb, double v) {
  if (tovrel_strbuf_has_room(sb, tovrel_number_room)) {
    sb->len += static_cast<size_t>(tovrel_format_number(v, sb->buf + sb->len));
    return;
  }
  char text[tovrel_number_room];
  tovrel_strbuf_append(sb, text, static_cast<size_t>(tovrel_format_number(v, text)));
}

#endif
