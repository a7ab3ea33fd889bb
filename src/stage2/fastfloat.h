// Fast conversion of a JSON number to a double: one pass reads the text into
// a decimal significand and exponent while checking its grammar, then either
// Clinger's exact path or one 64-bit Eisel-Lemire step converts it. Whatever
// that cannot settle with certainty is declined and left to strtod.
#ifndef TOVREL_STAGE2_FASTFLOAT_H
#define TOVREL_STAGE2_FASTFLOAT_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "core/eisel_lemire_table.h"
#include "core/whitespace.h"

// A number read from its text: value = (negative ? -1 : 1) * mantissa * 10^exponent.
typedef struct tovrel_decimal {
  uint64_t mantissa;  // exact when !has_truncated (at most 19 significant digits)
  int64_t exponent;
  bool negative;
  bool has_truncated;  // more than 19 significant digits: mantissa is not the value
} tovrel_decimal_t;

// Exact binary64 values of 10^0 .. 10^22: each step multiplies an exact
// power by 10, and 5^22 < 2^53 keeps every product exact.
inline constexpr std::array<double, 23> tovrel_power_of_10 = [] {
  std::array<double, 23> powers{};
  powers[0] = 1.0;
  for (size_t i = 1; i < powers.size(); i++) powers[i] = powers[i - 1] * 10.0;
  return powers;
}();

// Most significant digits a uint64 mantissa holds without overflow.
inline constexpr int tovrel_max_mantissa_digits = 19;
// Exponent digits stop counting past this bound. A text under 4 GiB moves the
// exponent by fewer than 2^32 through its digits, so a saturated exponent
// still lies far beyond the range where anything but 0 or infinity results.
inline constexpr int64_t tovrel_exponent_saturation = int64_t{1} << 48;
// Largest 53-bit integer: the widest significand a double holds exactly.
inline constexpr uint64_t tovrel_max_53_bits = (uint64_t{1} << 53) - 1;

static inline bool tovrel_is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Upper 64 bits of the 128-bit product a * b.
static inline uint64_t tovrel_mul64_high(uint64_t a, uint64_t b) {
  __extension__ typedef unsigned __int128 tovrel_u128;
  return static_cast<uint64_t>((static_cast<tovrel_u128>(a) * b) >> 64);
}

// Bit 7 of each byte is set where `chunk` holds anything but an ASCII digit:
// XOR with '0' maps the digits to 0..9; adding 0x76 to the low seven bits
// reaches bit 7 from 10 up (never carrying out of the byte); bytes of 0x80
// and above keep their own bit 7.
static inline uint64_t tovrel_non_digit_bytes(uint64_t chunk) {
  const uint64_t x = chunk ^ 0x3030303030303030u;
  const uint64_t above_nine = (x & 0x7F7F7F7F7F7F7F7Fu) + 0x7676767676767676u;
  return (x | above_nine) & 0x8080808080808080u;
}

// The number that eight digit values (0..9, one a byte, first digit in the
// low byte) spell, by merging neighbours: digit pairs in 16-bit lanes, then
// 4-digit groups in 32-bit lanes, then the two groups.
static inline uint64_t tovrel_merge_eight_digits(uint64_t v) {
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
}

// The value of eight ASCII digits loaded little-endian.
static inline uint64_t tovrel_eight_digits_value(uint64_t chunk) {
  return tovrel_merge_eight_digits(chunk - 0x3030303030303030u);
}

// True when all four bytes of `chunk` are ASCII digits (as for eight bytes).
static inline bool tovrel_is_four_digits(uint32_t chunk) {
  const uint32_t x = chunk ^ 0x30303030u;
  return ((x | ((x & 0x7F7F7F7Fu) + 0x76767676u)) & 0x80808080u) == 0;
}

// The value of four ASCII digits loaded little-endian, merged as above.
static inline uint32_t tovrel_four_digits_value(uint32_t chunk) {
  uint32_t v = chunk - 0x30303030u;
  v = (v * 10 + (v >> 8)) & 0x00FF00FFu;
  return (v * 100 + (v >> 16)) & 0xFFFFu;
}

// 10^0 .. 10^19 as integers: the scale of a run of at most nineteen digits.
inline constexpr std::array<uint64_t, 20> tovrel_run_power_of_10 = [] {
  std::array<uint64_t, 20> powers{};
  powers[0] = 1;
  for (size_t i = 1; i < powers.size(); i++) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// Appends the run of digits at `p` (before `limit`) to `*mantissa`; returns
// the position after the run. Takes eight digits at a time while eight
// bytes remain; the eight bytes that hold the run's end give its last
// digits at once. Only a run within eight bytes of the limit goes on by
// four, then by single digits.
[[gnu::always_inline]] static inline const char *tovrel_read_digits(const char *p, const char *limit, uint64_t *mantissa) {
  uint64_t m = *mantissa;
  while (limit - p >= 8) {
    uint64_t chunk;
    memcpy(&chunk, p, sizeof chunk);
    const uint64_t non_digits = tovrel_non_digit_bytes(chunk);
    if (non_digits) {
      // The n digits before the first other byte, moved to the top bytes
      // so that the bytes below read as leading zeros. Subtracting '0' may
      // borrow out of a byte below '0', but only into later bytes, which
      // the shift drops.
      const unsigned n = static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
      if (n > 0) {
        const uint64_t digits = (chunk - 0x3030303030303030u) << (8 * (8 - n));
        m = m * tovrel_run_power_of_10[n] + tovrel_merge_eight_digits(digits);
      }
      *mantissa = m;
      return p + n;
    }
    m = m * 100000000 + tovrel_eight_digits_value(chunk);
    p += 8;
  }
  if (limit - p >= 4) {
    uint32_t chunk;
    memcpy(&chunk, p, sizeof chunk);
    if (tovrel_is_four_digits(chunk)) {
      m = m * 10000 + tovrel_four_digits_value(chunk);
      p += 4;
    }
  }
  for (; p < limit && tovrel_is_digit(*p); p++) m = m * 10 + static_cast<uint64_t>(*p - '0');
  *mantissa = m;
  return p;
}

// Sixteen 0x00 bytes then sixteen 0xFF bytes: the sixteen read from offset n
// select the last n bytes of a 16-byte block.
inline constexpr std::array<unsigned char, 32> tovrel_last_bytes_window = [] {
  std::array<unsigned char, 32> window{};
  for (size_t i = 16; i < window.size(); i++) window[i] = 0xFF;
  return window;
}();

// Appends the digits [p, limit) to `*mantissa` when all of those 1 to 16
// bytes are digits, and returns whether it did. In compact JSON a number's
// last run of digits ends right at its token's limit, and with the run's end
// known no byte needs finding, so the caller's position moves to the limit
// without waiting for the loaded bytes. The run is laid out right-aligned in
// 16 bytes: its last eight from one load ending at the limit (which may
// start as far back as `floor`, the token's first byte), its first ones from
// a load at `p`, shifted so that they meet the last eight. All sixteen are
// checked at once and merged by multiply-adds: digit pairs, then 4-digit
// and 8-digit groups.
[[gnu::always_inline]] static inline bool tovrel_read_digits_to_limit(const char *p, const char *limit,
                                                                      const char *floor, uint64_t *mantissa) {
  const size_t count = static_cast<size_t>(limit - p);
  if (count - 1 >= 16 || limit - floor < 8) return false;
  uint64_t tail;
  memcpy(&tail, limit - 8, sizeof tail);
  uint64_t head = 0;
  if (count > 8) {
    memcpy(&head, p, sizeof head);
    head <<= 8 * (16 - count);  // drops the bytes the tail holds too
  }
  const __m128i bytes = _mm_set_epi64x(static_cast<int64_t>(tail), static_cast<int64_t>(head));
  const __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tovrel_last_bytes_window.data() + count));
  const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_max_epu8(values, nine), nine);
  if (_mm_movemask_epi8(_mm_andnot_si128(is_digit, run)) != 0) return false;
  const __m128i digits = _mm_and_si128(values, run);
  const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010A));  // first digit * 10 + second
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // first pair * 100 + second
  const __m128i quads16 = _mm_packus_epi32(quads, quads);
  const __m128i octets = _mm_madd_epi16(quads16, _mm_set1_epi32(0x00012710));  // first quad * 10000 + second
  const uint64_t first_eight = static_cast<uint32_t>(_mm_cvtsi128_si32(octets));
  const uint64_t last_eight = static_cast<uint32_t>(_mm_extract_epi32(octets, 1));
  *mantissa = *mantissa * tovrel_run_power_of_10[count] + first_eight * 100000000 + last_eight;
  return true;
}

// Thirty-two 0x00 bytes then thirty-two 0xFF bytes: the 32 read from offset
// n select the last n bytes of a 32-byte block.
inline constexpr std::array<unsigned char, 64> tovrel_last_of_32_window = [] {
  std::array<unsigned char, 64> window{};
  for (size_t i = 32; i < window.size(); i++) window[i] = 0xFF;
  return window;
}();

// The mask of the last n bytes of a 32-byte block, for n from 0 to 32.
static inline __m256i tovrel_last_of_32(size_t n) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tovrel_last_of_32_window.data() + n));
}

// The number of JSON whitespace bytes that end at `limit` (found by the
// table of core/whitespace.h), up to 32: all of the 32 bytes before it,
// which must be readable.
static inline size_t tovrel_trailing_whitespace(const char *limit) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limit - 32));
  const __m256i table = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(tovrel_whitespace_table.data())));
  const uint32_t spaces =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes)));
  return static_cast<size_t>(std::countl_zero(~spaces));
}

// A number token of the commonest shape, read by tovrel_scan_plain_number.
typedef struct tovrel_plain_number {
  uint64_t mantissa;  // the digits' value, exact (at most 19 digits)
  int64_t exponent;   // minus the number of fraction digits
  const char *end;    // just past its last byte: the token's limit less trailing whitespace
  bool negative;
  bool has_point;
} tovrel_plain_number_t;

// Most bytes of a plain number after its sign: 19 digits and the point.
inline constexpr size_t tovrel_max_plain_body = tovrel_max_mantissa_digits + 1;

// Reads the number token [s, limit) when it has the commonest shape: an
// optional '-', then at most 19 digits up to the limit (or up to the
// whitespace before it) with at most one '.' between two of them, no
// leading zero before another digit. Whatever else
// the token is (valid or not) gives false, for the general scan to settle.
// `floor` is the first byte that may be read (the start of the text): the
// token is taken from the bytes that end at the limit, so that its end and
// length are known without a byte searched. An integer of up to eight
// digits is read from one 8-byte load; any other token from the 32 bytes
// before the limit, checked by byte masks, its digits right-aligned in
// place and merged by multiply-adds: pairs, 4-digit groups, 8-digit groups.
// The value depends on the point's place, so the likeliest places are
// tested first on the text itself, where a predicted branch settles them
// before the masks are ready.
[[gnu::always_inline]] static inline bool tovrel_scan_plain_number(const char *floor, const char *s, const char *limit,
                                                                   tovrel_plain_number_t *out) {
  if (limit - floor < 32) return false;
  // A token that ends in whitespace (the last value of a container in
  // indented text) ends where its trailing whitespace starts: a bare run
  // holds no whitespace, and only whitespace lies between it and the next
  // token.
  if (static_cast<unsigned char>(limit[-1]) <= ' ') {
    const size_t spaces = tovrel_trailing_whitespace(limit);
    if (spaces == 32) return false;
    limit -= spaces;
    if (limit - floor < 32) return false;
  }
  const bool negative = *s == '-';
  const size_t body_length = static_cast<size_t>(limit - s) - negative;
  if (body_length - 1 >= tovrel_max_plain_body) return false;
  out->end = limit;
  out->negative = negative;
  if (body_length <= 8) {
    // An integer of at most eight digits: the eight bytes that end at the
    // limit, with the bytes before the body dropped, read as leading zeros.
    uint64_t chunk;
    memcpy(&chunk, limit - 8, sizeof chunk);
    const uint64_t in_body = ~uint64_t{0} << (8 * (8 - body_length));
    if ((tovrel_non_digit_bytes(chunk) & in_body) == 0 && (s[negative] != '0' || body_length == 1)) {
      out->mantissa = tovrel_merge_eight_digits((chunk ^ 0x3030303030303030u) & in_body);
      out->exponent = 0;
      out->has_point = false;
      return true;
    }
  }
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(limit - 32));
  const __m256i values = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
  // Bit 7 of each byte is set where it is not a digit: a digit's value
  // (0..9) plus 0x76 stays below 0x80, anything else saturates above.
  const uint32_t non_digits =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_adds_epu8(values, _mm256_set1_epi8(0x76))));
  const uint32_t first = uint32_t{1} << (32 - body_length);  // the body's first byte
  const uint32_t others = (0 - first) & non_digits;           // the body's bytes that are not digits
  // The digits to merge, right-aligned, and the count of fraction digits.
  // Where the point follows one or two integer digits (its commonest
  // places, told by the text's own bytes) the body must be digits but for
  // that byte; only the fraction is merged, and the integer part, read as
  // bytes, is added scaled. Elsewhere the one byte that is not a digit
  // must be a point inside the body, and the digits before it move up one
  // byte. A leading zero may only stand before the point.
  const char *body_text = s + negative;
  const bool leading_zero = body_text[0] == '0';
  size_t fraction_digits = 0;
  uint64_t integer_part = 0;  // its value times 10^fraction_digits
  __m256i joined;
  if (others == 0) {
    if (leading_zero && body_length > 1) return false;
    joined = _mm256_and_si256(values, tovrel_last_of_32(body_length));
  } else if (body_length < 3) {
    return false;
  } else if (body_text[1] == '.') {
    if (others != first << 1) return false;
    fraction_digits = body_length - 2;
    integer_part = static_cast<uint64_t>(body_text[0] - '0') * tovrel_run_power_of_10[fraction_digits];
    joined = _mm256_and_si256(values, tovrel_last_of_32(fraction_digits));
  } else if (body_text[2] == '.') {
    if (others != first << 2 || body_length < 4 || leading_zero) return false;
    fraction_digits = body_length - 3;
    integer_part = (static_cast<uint64_t>(body_text[0] - '0') * 10 + static_cast<uint64_t>(body_text[1] - '0')) *
                   tovrel_run_power_of_10[fraction_digits];
    joined = _mm256_and_si256(values, tovrel_last_of_32(fraction_digits));
  } else {
    if ((others & (others - 1)) != 0 || (others & (first | 0x80000000u)) != 0 || leading_zero) return false;
    fraction_digits = static_cast<size_t>(std::countl_zero(others));
    if (body_text[body_length - 1 - fraction_digits] != '.') return false;
    const __m256i body_values = _mm256_and_si256(values, tovrel_last_of_32(body_length));
    // Each byte's predecessor (0 for the first byte), lane-crossing.
    const __m256i predecessors =
        _mm256_alignr_epi8(body_values, _mm256_permute2x128_si256(body_values, body_values, 0x08), 15);
    joined = _mm256_blendv_epi8(predecessors, body_values, tovrel_last_of_32(fraction_digits));
  }
  const __m256i pairs = _mm256_maddubs_epi16(joined, _mm256_set1_epi16(0x010A));  // first digit * 10 + second
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));  // first pair * 100 + second
  const __m256i quads16 = _mm256_packus_epi32(quads, quads);
  const __m256i octets = _mm256_madd_epi16(quads16, _mm256_set1_epi32(0x00012710));  // first quad * 10000 + second
  // Octets 1, 2 and 3 of four (digits 8-15, 16-23, 24-31): a body of at
  // most 20 bytes leaves octet 0 empty. Octet 1 holds at most three digits
  // but for an integer of 20, whose first digit is not 0: too many.
  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(octets)));
  const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(octets, 1)));
  if ((low >> 32) >= 1000) return false;
  out->mantissa = (low >> 32) * 10000000000000000 + static_cast<uint32_t>(high) * uint64_t{100000000} + (high >> 32) +
                  integer_part;
  out->exponent = -static_cast<int64_t>(fraction_digits);
  out->has_point = others != 0;
  return true;
}

// Number of significant digits among the `count` significand digits in
// [p, end) (a '.' may sit among them): leading zeros do not count.
static inline uint64_t tovrel_significant_digits(const char *p, const char *end, uint64_t count) {
  uint64_t zeros = 0;
  for (; p < end && (*p == '0' || *p == '.'); p++) zeros += (*p == '0');
  return count - zeros;
}

// Reads one JSON number from [s, limit) into `out`. Returns the position
// just past it, or null when the text does not start with a number in JSON's
// grammar (no plus sign, no leading zeros, digits on both sides of the point,
// at least one exponent digit). Bytes after the number are not examined.
[[gnu::always_inline]] static inline const char *tovrel_scan_number(const char *s, const char *limit, tovrel_decimal_t *out) {
  const char *p = s;
  out->negative = p < limit && *p == '-';
  p += out->negative;
  if (p == limit) return nullptr;
  const char *significand = p;
  uint64_t mantissa = 0;  // wraps past 19 digits; has_truncated then voids it
  if (*p == '0') {
    p++;
    if (p < limit && tovrel_is_digit(*p)) return nullptr;
  } else if (tovrel_is_digit(*p)) {
    p = tovrel_read_digits_to_limit(p, limit, s, &mantissa) ? limit : tovrel_read_digits(p, limit, &mantissa);
  } else {
    return nullptr;
  }
  uint64_t digit_count = static_cast<uint64_t>(p - significand);
  int64_t exponent = 0;
  if (p < limit && *p == '.') {
    p++;
    const char *fraction = p;
    p = tovrel_read_digits_to_limit(p, limit, s, &mantissa) ? limit : tovrel_read_digits(p, limit, &mantissa);
    if (p == fraction) return nullptr;
    digit_count += static_cast<uint64_t>(p - fraction);
    exponent = -static_cast<int64_t>(p - fraction);
  }
  const char *significand_end = p;
  if (p < limit && (*p | 0x20) == 'e') {
    p++;
    bool exponent_negative = false;
    if (p < limit && (*p == '-' || *p == '+')) {
      exponent_negative = *p == '-';
      p++;
    }
    if (p == limit || !tovrel_is_digit(*p)) return nullptr;
    int64_t written = 0;
    do {
      if (written < tovrel_exponent_saturation) written = written * 10 + (*p - '0');
      p++;
    } while (p < limit && tovrel_is_digit(*p));
    exponent += exponent_negative ? -written : written;
  }
  out->mantissa = mantissa;
  out->exponent = exponent;
  out->has_truncated = digit_count > tovrel_max_mantissa_digits &&
                       tovrel_significant_digits(significand, significand_end, digit_count) > tovrel_max_mantissa_digits;
  return p;
}

// The Eisel-Lemire step for 10^-348 <= 10^exponent <= 10^342. The table entry
// is within half a unit of 10^exponent, so the exact product lies strictly
// between half a unit below and one and a half units above the truncated high
// word. Measured in units of the last discarded bit, the exact discarded part
// is then within (-1/2, 3/2) of what the high word shows, which settles the
// rounding unless the high word shows the halfway value or one below it.
// (When it shows 0 the exact value may lie a fraction of a unit below the
// kept bits, and rounds back up to them.)
[[gnu::always_inline]] static inline bool tovrel_eisel_lemire(uint64_t mantissa, int64_t exponent, double *out) {
  const size_t index = static_cast<size_t>(exponent - tovrel_eisel_lemire_first_q);
  const int lz = std::countl_zero(mantissa);
  const uint64_t high = tovrel_mul64_high(mantissa << lz, tovrel_eisel_lemire_mantissa[index]);
  // The product's top set bit is bit 63 or 62: moved up to 63, the 53 bits
  // kept lie above the 11 low bits, whose top one is the first discarded
  // bit. A unit of the last discarded bit is 1 there, or 2 after the move.
  const uint64_t upper = high >> 63;
  const uint64_t normalized = high << (upper ^ 1);
  // The two ambiguous values, halfway - 1 unit and halfway, lie at most a
  // unit below halfway (0x400); anything above it wraps to a large distance.
  const uint64_t below_halfway = 0x400 - (normalized & 0x7FF);
  if (below_halfway <= 2 - upper) return false;
  // Rounded by the first discarded bit: away from the halfway value, a set
  // bit means above it. A carry into bit 53 gives 2^53.
  const uint64_t mantissa_53 = ((normalized >> 10) + 1) >> 1;
  // value = mantissa_53 * 2^(exp - lz + 64 + 10 + upper); a double's field
  // holds that power plus 1023 (bias) plus 52 (fraction bits): 64 + 1075 = 1139.
  const int biased = tovrel_eisel_lemire_exp[index] - lz + 10 + static_cast<int>(upper) + 1139;
  if (biased < 1) return false;  // subnormal or zero: rounds differently
  if (biased > 2046) {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  // mantissa_53 lies in [2^52, 2^53]: its bit 52 adds the 1 taken off the
  // field, and 2^53 (the rounding carry) adds 2 with an empty fraction,
  // which at the top field is infinity.
  *out = std::bit_cast<double>((static_cast<uint64_t>(biased - 1) << 52) + mantissa_53);
  return true;
}

// Converts mantissa * 10^exponent to the correctly rounded double magnitude,
// or declines (false) when it cannot be sure: more than 19 digits, a result
// in the subnormal range, or a product too close to a rounding boundary.
[[gnu::always_inline]] static inline bool tovrel_compute_float(uint64_t mantissa, int64_t exponent, bool has_truncated, double *out) {
  if (has_truncated) return false;
  if (mantissa == 0) {
    *out = 0.0;
    return true;
  }
  if (mantissa <= tovrel_max_53_bits && exponent >= -22 && exponent <= 22) {
    // Both operands are exact, so the one rounding is the correct one.
    const double m = static_cast<double>(mantissa);
    *out = exponent >= 0 ? m * tovrel_power_of_10[static_cast<size_t>(exponent)]
                         : m / tovrel_power_of_10[static_cast<size_t>(-exponent)];
    return true;
  }
  if (exponent < tovrel_eisel_lemire_first_q) {  // below half the smallest subnormal
    *out = 0.0;
    return true;
  }
  if (exponent > tovrel_eisel_lemire_last_q) {  // above the largest double
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  return tovrel_eisel_lemire(mantissa, exponent, out);
}

// The magnitude with its sign bit set when `negative`, without a branch:
// the sign is as unpredictable as the data.
static inline double tovrel_with_sign(double magnitude, bool negative) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(magnitude) | static_cast<uint64_t>(negative) << 63);
}

// Reads the number that starts at `s` (up to `limit`) and converts it. True
// with the double in `*out_val` and the position after the number in
// `*out_end`. False when it declines: `*out_end` is then the position after
// the number when the text is one (the caller converts it another way), or
// null when the text does not start with a JSON number.
[[gnu::always_inline]] static inline bool tovrel_parse_fast_float(const char *s, const char *limit, const char **out_end, double *out_val) {
  tovrel_decimal_t decimal;
  *out_end = tovrel_scan_number(s, limit, &decimal);
  if (!*out_end) return false;
  double magnitude;
  if (!tovrel_compute_float(decimal.mantissa, decimal.exponent, decimal.has_truncated, &magnitude)) return false;
  *out_val = tovrel_with_sign(magnitude, decimal.negative);
  return true;
}

#endif
