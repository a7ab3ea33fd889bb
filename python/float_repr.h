// Floats as Python's repr spells them: the shortest decimal that reads back
// to the same double, the closest such decimal when several qualify, in
// positional notation for decimal exponents -4 to 15 and in exponent
// notation (`1e+16`, `1e-05`) beyond. Values that fifteen significant
// digits spell, most of those in data, are found with double arithmetic and
// checked by reading back (fifteen_digits); the others come from
// Giulietti's Schubfach method: scale the rounding interval of the double
// by a power of ten once, then pick among at most four candidates.
#ifndef TOVREL_PYTHON_FLOAT_REPR_H
#define TOVREL_PYTHON_FLOAT_REPR_H

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "float_repr_table.h"

namespace float_repr {

// floor(q * log10(2)), exact for |q| below 5,000.
inline int floor_log10_pow2(int q) { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }

// floor(log10(3/4 * 2^q)), exact for |q| below 5,000.
inline int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}

// floor(e * log2(10)), exact for |e| below 1,600.
inline int floor_log2_pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// floor(g * cp / 2^127) with its lowest bit set when bits 64 to 126 of the
// product are not all zero (rounding to odd). The bits below 64 are left
// out on purpose: g exceeds the exact power by less than one, an excess
// that only ever reaches those bits, so a product that would be exact with
// the exact power still comes out even here, and ties are seen as ties.
inline uint64_t scale_round_to_odd(const uint64_t g[2], uint64_t cp) {
  const unsigned __int128 high = static_cast<unsigned __int128>(g[0]) * cp;
  const unsigned __int128 low = static_cast<unsigned __int128>(g[1]) * cp;
  const unsigned __int128 sum = high + static_cast<uint64_t>(low >> 64);
  const uint64_t low63 = static_cast<uint64_t>(sum) & ((uint64_t{1} << 63) - 1);
  return static_cast<uint64_t>(sum >> 63) | uint64_t{low63 != 0};
}

// A decimal: digits * 10^exponent.
struct Decimal {
  uint64_t digits;
  int exponent;
};

// Among the multiples of the largest power of ten d that has one within
// [low, high] (all four times the scale of s), the one closest to vb, ties
// to an even quotient by d. A power of ten with no multiple inside has no
// larger one with a multiple inside either, so the search stops there.
inline Decimal shortest_in_wide_interval(uint64_t s, uint64_t vb, uint64_t low, uint64_t high, int k) {
  Decimal best{0, k};
  for (uint64_t d = 1; d <= s; d *= 10) {
    const uint64_t down = s / d * d;
    const uint64_t up = down + d;
    const bool down_in = low <= down << 2;
    const bool up_in = (up << 2) <= high;
    if (!down_in && !up_in) break;
    if (down_in != up_in) {
      best.digits = down_in ? down : up;
    } else {
      const uint64_t below = vb - (down << 2);
      const uint64_t above = (up << 2) - vb;
      best.digits = below < above || (below == above && (down / d) % 2 == 0) ? down : up;
    }
  }
  return best;
}

// The shortest decimal within the rounding interval of c * 2^q (c > 0), the
// closest to it when there are several, ties to an even last digit. The
// interval is closed for even c, as reading rounds ties to even; `irregular`
// marks a power of two above the smallest exponent, whose lower neighbour
// is half as far as the upper one. A `wide` interval, that of a subnormal,
// may allow dropping more than one digit. Inlined: as a call of its own,
// saving and restoring registers took a tenth of its instructions.
[[gnu::always_inline]] inline Decimal shortest(uint64_t c, int q, bool irregular, bool wide) {
  const uint64_t open = c & 1;
  const uint64_t cb = c << 2;
  const uint64_t cb_right = cb + 2;
  const uint64_t cb_left = irregular ? cb - 1 : cb - 2;
  const int k = irregular ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 2;
  const uint64_t *g = float_repr_table[-k - float_repr_table_first_e];
  const uint64_t vb = scale_round_to_odd(g, cb << h);
  const uint64_t vb_left = scale_round_to_odd(g, cb_left << h);
  const uint64_t vb_right = scale_round_to_odd(g, cb_right << h);
  const uint64_t s = vb >> 2;
  if (wide) return shortest_in_wide_interval(s, vb, vb_left + open, vb_right - open, k);
  if (s >= 100) {
    // One digit fewer, when exactly one of its two neighbours fits.
    const uint64_t down = s / 10 * 10;
    const uint64_t up = down + 10;
    const bool down_in = vb_left + open <= down << 2;
    const bool up_in = (up << 2) + open <= vb_right;
    if (down_in != up_in) return {down_in ? down : up, k};
  }
  const uint64_t t = s + 1;
  const bool s_in = vb_left + open <= s << 2;
  const bool t_in = (t << 2) + open <= vb_right;
  if (s_in != t_in) return {s_in ? s : t, k};
  const int64_t distance = static_cast<int64_t>(vb - ((s + t) << 1));
  return {distance < 0 || (distance == 0 && (s & 1) == 0) ? s : t, k};
}

// Removes the trailing zeros of nonzero digits, several at a time first.
// The divisors are constants so that they compile to multiplications.
template <uint64_t power, int count>
inline void strip_zeros(Decimal &d) {
  while (d.digits % power == 0) {
    d.digits /= power;
    d.exponent += count;
  }
}

inline Decimal without_trailing_zeros(Decimal d) {
  // Most shortest digits end in a nonzero digit: one test settles those.
  if (d.digits % 10 != 0) return d;
  strip_zeros<100000000, 8>(d);
  strip_zeros<10000, 4>(d);
  strip_zeros<100, 2>(d);
  strip_zeros<10, 1>(d);
  return d;
}

// 10^0 to 10^22, the powers of ten a double holds exactly.
constexpr std::array<double, 23> make_exact_powers_of_ten() {
  std::array<double, 23> powers{};
  double power = 1;
  for (auto &entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}
inline constexpr std::array<double, 23> exact_powers_of_ten = make_exact_powers_of_ten();

// The digits of a normal `magnitude` (exponent bits `biased`) when at most
// fifteen significant digits read back to it, as in most data; false
// otherwise. Two decimals of at most fifteen significant digits lie more
// than 10^-15 of the value apart, more than its rounding interval is wide
// (under 2^-52 of it), so such a decimal, when there is one, is the only
// one: the shortest, once its trailing zeros go. A guess at it from one
// rounded multiplication is checked by reading it back with one division
// or multiplication of exact operands, which rounds correctly and ties to
// even, as reading does. Scales whose power of ten is not exact go the
// general way.
inline bool fifteen_digits(double magnitude, int biased, Decimal *d) {
  const int e10 = floor_log10_pow2(biased - 1023);  // floor(log10(magnitude)) or one less
  int k = 14 - e10;
  if (k < -21 || k > 22) return false;
  double scaled = k >= 0 ? magnitude * exact_powers_of_ten[k] : magnitude / exact_powers_of_ten[-k];
  if (scaled >= 1e15) {
    scaled /= 10;
    k -= 1;
  }
  const int64_t digits = _mm_cvtsd_si64(_mm_set_sd(scaled));  // rounded to nearest
  const auto back = static_cast<double>(digits);
  const double read = k >= 0 ? back / exact_powers_of_ten[k] : back * exact_powers_of_ten[-k];
  if (read != magnitude) return false;
  *d = {static_cast<uint64_t>(digits), -k};
  return true;
}

// Digits of a nonzero finite |value|, trailing zeros removed.
inline Decimal decimal_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);    // the 52 stored significand bits
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);     // the 11 exponent bits above them
  Decimal d;
  if (biased == 0) {
    d = shortest(fraction, -1074, false, true);
  } else {
    const uint64_t c = fraction | (uint64_t{1} << 52);
    const int q = biased - 1075;
    if (q < 0 && q > -53 && (c & ((uint64_t{1} << -q) - 1)) == 0) {
      d = {c >> -q, 0};  // an integer below 2^53: its digits are exact and shortest
    } else if (!fifteen_digits(std::fabs(value), biased, &d)) {
      d = shortest(c, q, fraction == 0 && biased > 1, false);
    }
  }
  return without_trailing_zeros(d);
}

// "00" to "99" back to back: entry i (two characters) is i in two digits.
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; i++) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
inline constexpr std::array<char, 200> digit_pairs_table = make_digit_pairs();
inline constexpr const char *digit_pairs = digit_pairs_table.data();

// Writes n (below 10^8) as exactly eight digits ending just before `end`.
inline void write_eight_digits(uint32_t n, char *end) {
  // Two halves of four digits, split first so that their pairs do not wait
  // on each other.
  const uint32_t high = n / 10000;
  const uint32_t low = n % 10000;
  memcpy(end - 8, digit_pairs + 2 * (high / 100), 2);
  memcpy(end - 6, digit_pairs + 2 * (high % 100), 2);
  memcpy(end - 4, digit_pairs + 2 * (low / 100), 2);
  memcpy(end - 2, digit_pairs + 2 * (low % 100), 2);
}

// Writes the decimal digits of n ending just before `end`; returns where
// they start. The low eight digits are split off first, so that most of the
// work is in 32-bit arithmetic.
inline char *write_digits_backward(uint64_t n, char *end) {
  while (n >= 100000000) {
    write_eight_digits(static_cast<uint32_t>(n % 100000000), end);
    end -= 8;
    n /= 100000000;
  }
  auto small = static_cast<uint32_t>(n);
  while (small >= 100) {
    end -= 2;
    memcpy(end, digit_pairs + 2 * (small % 100), 2);
    small /= 100;
  }
  if (small >= 10) {
    end -= 2;
    memcpy(end, digit_pairs + 2 * small, 2);
  } else {
    *--end = static_cast<char>('0' + small);
  }
  return end;
}

// 10^0 to 10^19, every power of ten a 64-bit integer holds.
constexpr std::array<uint64_t, 20> make_powers_of_ten() {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (auto &entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}

inline constexpr std::array<uint64_t, 20> powers_of_ten = make_powers_of_ten();

// Decimal digits of n (nonzero).
inline int digit_count(uint64_t n) {
  // floor(log10(2) * bit length) is the count or one less.
  const int estimate = ((64 - __builtin_clzll(n)) * 1233) >> 12;
  return estimate + (n >= powers_of_ten[estimate]);
}

// The sixteen decimal digits of n (below 10^16, leading zeros included) as
// characters, the first in the lowest byte. Each step splits every number
// in two at once: n into two halves of eight digits (the one division in
// general registers), those into four of four digits, then eight of two,
// then sixteen of one. Divisions by 10^4, 100 and 10 are multiplications
// by 2^40 / 10^4, 2^19 / 100 and 2^16 / 10 rounded up, exact for these
// ranges.
inline __m128i sixteen_digits(uint64_t n) {
  const __m128i halves = _mm_set_epi64x(static_cast<int64_t>(n % 100000000), static_cast<int64_t>(n / 100000000));
  const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(109951163)), 40);
  const __m128i low4 = _mm_sub_epi64(halves, _mm_mul_epu32(high4, _mm_set1_epi32(10000)));
  // 16-bit lanes 0 to 3: the four groups of four digits, most significant first.
  const __m128i fours = _mm_shuffle_epi32(_mm_or_si128(high4, _mm_slli_epi64(low4, 16)), _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i high2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i low2 = _mm_sub_epi16(fours, _mm_mullo_epi16(high2, _mm_set1_epi16(100)));
  // 16-bit lanes 0 to 7: the eight pairs of digits, in order.
  const __m128i twos = _mm_unpacklo_epi16(high2, low2);
  const __m128i tens = _mm_mulhi_epu16(twos, _mm_set1_epi16(6554));
  const __m128i ones = _mm_sub_epi16(twos, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
}

// Stores the n digits of `digits` (n at most 17) at `at`, followed by zeros
// up to 16 characters (17 when n is 17), and returns the first digit. No
// digit is read back from memory: a load right after the store of the same
// bytes would wait for it.
inline char store_digits(uint64_t digits, int n, char *at) {
  if (n <= 16) {
    const __m128i text = sixteen_digits(digits * powers_of_ten[16 - n]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), text);
    return static_cast<char>(_mm_cvtsi128_si32(text));
  }
  const uint64_t first = digits / powers_of_ten[16];
  const char lead = static_cast<char>('0' + first);
  at[0] = lead;
  _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 1), sixteen_digits(digits - first * powers_of_ten[16]));
  return lead;
}

// Room write() needs: at most 25 characters (sign, "0.", three zeros and
// 17 digits; or sign, 17 digits, point and "e-324"); the digits are stored
// sixteen at once, reaching at most 24 characters past `out`.
inline constexpr size_t max_length = 40;

// Writes the repr of a finite value at `out` and returns its length. The
// digits are stored where they belong: the forms with a point inside the
// digits store them one place right and then write what comes before the
// point over them.
inline size_t write(double value, char *out) {
  char *p = out;
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    memcpy(p, "0.0", 3);
    return static_cast<size_t>(p + 3 - out);
  }
  const Decimal d = decimal_of(value);
  const int n = digit_count(d.digits);
  const int point = n + d.exponent;  // the value is 0.<digits> * 10^point
  if (point <= -4 || point > 16) {
    p[0] = store_digits(d.digits, n, p + 1);
    if (n > 1) {
      p[1] = '.';
      p += n + 1;
    } else {
      p += 1;
    }
    int e = point - 1;
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
    memcpy(p, digit_pairs + 2 * (e % 100), 2);
    return static_cast<size_t>(p + 2 - out);
  }
  if (point <= 0) {
    memcpy(p, "0.000", 5);
    p += 2 - point;
    store_digits(d.digits, n, p);
    return static_cast<size_t>(p + n - out);
  }
  if (point < n) {
    // The integer part is the value's own, truncated: an integer between
    // the value and its shortest digits would lie in the rounding interval
    // with fewer digits, so the two have the same integer part (and
    // converting is quicker than dividing).
    store_digits(d.digits, n, p + 1);
    const auto integer = static_cast<uint64_t>(static_cast<int64_t>(std::fabs(value)));
    write_digits_backward(integer, p + point);
    p[point] = '.';
    return static_cast<size_t>(p + 1 + n - out);
  }
  // n is at most 16 here (point > 16 took the exponent form), so the
  // zeros stored after the digits reach the point.
  store_digits(d.digits, n, p);
  p += point;
  memcpy(p, ".0", 2);
  return static_cast<size_t>(p + 2 - out);
}

}  // namespace float_repr

#endif
