// The number step of stage 2: grammar check and conversion to a double. The
// fast layer settles almost every number; the few it declines (more than 19
// digits, subnormals, products too close to a rounding boundary) go to
// std::from_chars, which is correctly rounded and ignores the locale.
#ifndef TOVREL_STAGE2_NUMBERS_H
#define TOVREL_STAGE2_NUMBERS_H

#include <charconv>
#include <cmath>
#include <immintrin.h>

#include "tovrel.h"
#include "core/whitespace.h"
#include "stage2/fastfloat.h"

// The power of ten of the first nonzero digit of the valid number text
// [text, end), the written exponent included (saturating as the scan's
// does); 0 when every digit is zero.
static inline int64_t tovrel_leading_digit_power(const char *text, const char *end) {
  const char *p = text + (*text == '-');
  const char *first = p;
  while (p < end && tovrel_is_digit(*p)) p++;
  const char *integer_end = p;
  while (first < integer_end && *first == '0') first++;
  int64_t power;
  if (first < integer_end) {
    power = integer_end - first - 1;
  } else {
    p += p < end && *p == '.';
    const char *fraction = p;
    while (p < end && *p == '0') p++;
    if (p == end || !tovrel_is_digit(*p)) return 0;
    power = -(p - fraction) - 1;
  }
  while (p < end && (*p | 0x20) != 'e') p++;
  if (p == end) return power;
  p++;
  const bool negative = *p == '-';
  p += *p == '-' || *p == '+';
  int64_t written = 0;
  for (; p < end; p++) {
    if (written < tovrel_exponent_saturation) written = written * 10 + (*p - '0');
  }
  return power + (negative ? -written : written);
}

// Converts the `len` bytes of the valid number text at `text`, correctly
// rounded whatever the process locale is. std::from_chars reports a result
// beyond the double range as out of range without a value; such a text
// overflows when its first nonzero digit stands at a positive power of ten
// (an overflow needs at least 308, an underflow at most -324), and gives a
// signed infinity or zero as strtod would.
static inline double tovrel_convert_slow(const char *text, size_t len) {
  double value = 0;
  const std::from_chars_result result = std::from_chars(text, text + len, value);
  if (result.ec != std::errc::result_out_of_range) return value;
  const double magnitude = tovrel_leading_digit_power(text, text + len) > 0 ? HUGE_VAL : 0.0;
  return text[0] == '-' ? -magnitude : magnitude;
}

// The magnitude with its sign bit set when `negative`, kept in a vector
// register: the double goes to memory from there, so the value's chain
// makes no round trip through an integer register.
static inline double tovrel_with_sign_in_vector(double magnitude, bool negative) {
  const __m128d sign = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<int64_t>(uint64_t{negative} << 63)));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_set_sd(magnitude), sign));
}

// The correctly rounded double of the plain number `plain` read from the
// `len` bytes at `text`. Its exponent is minus its count of fraction
// digits, so 10^-exponent is an exact double. An integer below 2^63 is
// rounded correctly by the conversion alone; a significand of at most 53
// bits is exact, so one division rounds correctly (Clinger).
[[gnu::always_inline]] static inline double tovrel_convert_plain(const tovrel_plain_number_t *plain, const char *text,
                                                                 size_t len) {
  const uint64_t mantissa = plain->mantissa;
  const int64_t exponent = plain->exponent;
  double magnitude;
  if (exponent == 0 && mantissa >> 63 == 0) {
    magnitude = static_cast<double>(static_cast<int64_t>(mantissa));
  } else if (mantissa <= tovrel_max_53_bits) {
    magnitude = static_cast<double>(static_cast<int64_t>(mantissa)) / tovrel_power_of_10[static_cast<size_t>(-exponent)];
  } else if (!tovrel_eisel_lemire(mantissa, exponent, &magnitude)) {
    return tovrel_convert_slow(text, len);
  }
  return tovrel_with_sign_in_vector(magnitude, plain->negative);
}

// Converts the number token [start, limit) into `*value` and sets `*end`
// just past the number's text. The token is a bare run of the tape (see
// tovrel_run_ends_at) and must be one JSON number: TOVREL_SUCCESS, else
// TOVREL_ERROR_INVALID_NUMBER.
[[gnu::always_inline]] static inline tovrel_error_t tovrel_read_number(const char *start, const char *limit, double *value,
                                                const char **end) {
  const bool converted = tovrel_parse_fast_float(start, limit, end, value);
  if (!*end || !tovrel_run_ends_at(*end, limit)) return TOVREL_ERROR_INVALID_NUMBER;
  if (!converted) *value = tovrel_convert_slow(start, static_cast<size_t>(*end - start));
  return TOVREL_SUCCESS;
}

#endif
