// The number step of stage 2: grammar check and conversion to a double. The
// fast layer settles almost every number; the few it declines (more than 19
// digits, subnormals, products too close to a rounding boundary) go to
// std::from_chars, which is correctly rounded and ignores the locale.
#ifndef TOVREL_STAGE2_NUMBERS_H
#define TOVREL_STAGE2_NUMBERS_H

#include <charconv>
#include <cmath>

#include "tovrel.h"
#include "core/whitespace.h"
#include "stage2/fastfloat.h"

// Converts the `len` bytes of the valid number text at `text`, correctly
// rounded whatever the process locale is. std::from_chars reports a result
// beyond the double range as out of range without a value; such a text
// overflows when its decimal exponent is positive (its significand has at
// most 19 digits, so an overflow needs an exponent of at least 289 and an
// underflow one of at most -324), and gives a signed infinity or zero as
// strtod would.
static inline double tovrel_convert_slow(const char *text, size_t len) {
  double value = 0;
  const std::from_chars_result result = std::from_chars(text, text + len, value);
  if (result.ec != std::errc::result_out_of_range) return value;
  tovrel_decimal_t decimal{};
  tovrel_scan_number(text, text + len, &decimal);
  const double magnitude = decimal.exponent > 0 ? HUGE_VAL : 0.0;
  return decimal.negative ? -magnitude : magnitude;
}

// Converts the number token [start, limit) into `*value` and sets `*end`
// just past the number's text. The token must be one JSON number followed
// only by whitespace: TOVREL_SUCCESS, else TOVREL_ERROR_INVALID_NUMBER.
static inline tovrel_error_t tovrel_read_number(const char *start, const char *limit, double *value,
                                                const char **end) {
  const bool converted = tovrel_parse_fast_float(start, limit, end, value);
  if (!*end || !tovrel_is_all_whitespace(*end, limit)) return TOVREL_ERROR_INVALID_NUMBER;
  if (!converted) *value = tovrel_convert_slow(start, static_cast<size_t>(*end - start));
  return TOVREL_SUCCESS;
}

#endif
