// Random decimal texts for differential tests of number conversion against
// strtod, weighted towards the hard cases: 16 to 19 significant digits right
// next to the exact midpoint between two adjacent doubles, where a
// conversion that is off by one unit in the last place shows.
#ifndef TOVREL_TEST_NUMBERS_ROUNDING_H
#define TOVREL_TEST_NUMBERS_ROUNDING_H

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "stage2/numbers.h"

class RoundingTextGenerator {
 public:
  explicit RoundingTextGenerator(uint64_t seed) : rng_(seed) {}

  std::string next() {
    const uint64_t kind = below(100);
    if (kind < 70) return near_midpoint(16 + static_cast<int>(below(4)));
    if (kind < 80) return near_midpoint(below(2) ? 1 + static_cast<int>(below(15)) : 20 + static_cast<int>(below(6)));
    if (kind < 84) return exact_midpoint();
    return random_digits();
  }

 private:
  uint64_t below(uint64_t n) { return rng_() % n; }

  // A finite positive double, with extra weight on the subnormal range and
  // on the top of the exponent range.
  double random_double() {
    const uint64_t band = below(10);
    uint64_t biased = band == 0 ? below(64) : band == 1 ? 1983 + below(64) : below(2047);
    return std::bit_cast<double>((biased << 52) | (rng_() & ((uint64_t{1} << 52) - 1)));
  }

  // The exact midpoint between `d` and the next double up (for the largest
  // double: the overflow threshold). It needs one bit more than a double and
  // fits a long double's 64-bit significand.
  static long double midpoint_above(double d) {
    if (d == DBL_MAX) return static_cast<long double>(d) + (static_cast<long double>(d) - std::nextafter(d, 0.0)) / 2;
    return (static_cast<long double>(d) + std::nextafter(d, INFINITY)) / 2;
  }

  // Significant digits of `mid` (rounded to `count`) and the decimal exponent
  // of the first one.
  static std::string midpoint_digits(long double mid, int count, int *exponent10) {
    std::string text(static_cast<size_t>(count) + 32, '\0');
    const int n = std::snprintf(text.data(), text.size(), "%.*Le", count - 1, mid);
    text.resize(static_cast<size_t>(n));
    const size_t e = text.find('e');
    *exponent10 = std::atoi(text.c_str() + e + 1);
    std::string digits = text.substr(0, 1);
    if (e > 2) digits += text.substr(2, e - 2);
    return digits;
  }

  // The first `kept` significant digits of a midpoint, with the last ones
  // nudged by up to 3 units either way.
  std::string near_midpoint(int kept) {
    int exponent10 = 0;
    std::string digits = midpoint_digits(midpoint_above(random_double()), 26, &exponent10);
    digits.resize(static_cast<size_t>(kept));
    if (kept <= 19) {
      uint64_t value = std::strtoull(digits.c_str(), nullptr, 10);
      const int64_t nudge = static_cast<int64_t>(below(7)) - 3;
      value = nudge < 0 && value <= static_cast<uint64_t>(-nudge) ? 1 : value + static_cast<uint64_t>(nudge);
      std::string nudged = std::to_string(value);
      exponent10 += static_cast<int>(nudged.size()) - kept;  // a carry added a digit, a borrow took one
      digits = nudged;
    } else if (digits.back() > '0' && digits.back() < '9') {
      digits.back() = static_cast<char>(digits.back() + (below(2) ? 1 : -1));
    }
    return render(digits, exponent10);
  }

  // All significant digits of a midpoint: an exact tie, hundreds of digits
  // long for small and subnormal values.
  std::string exact_midpoint() {
    int exponent10 = 0;
    std::string digits = midpoint_digits(midpoint_above(random_double()), 1100, &exponent10);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return render(digits, exponent10);
  }

  std::string random_digits() {
    const size_t count = 1 + below(22);
    std::string digits(1, static_cast<char>('1' + below(9)));
    while (digits.size() < count) digits += static_cast<char>('0' + below(10));
    return render(digits, static_cast<int>(below(700)) - 360);
  }

  // `digits` (first one non-zero) scaled so that the first digit stands for
  // 10^exponent10, written in one of several equivalent forms.
  std::string render(const std::string &digits, int exponent10) {
    std::string text = below(4) == 0 ? "-" : "";
    const size_t count = digits.size();
    const int point = exponent10 + 1;  // digits before the decimal point
    switch (below(3)) {
      case 0:  // integer significand
        text.append(digits);
        append_exponent(&text, exponent10 - static_cast<int>(count) + 1);
        break;
      case 1:  // one digit before the point
        text.push_back(digits[0]);
        if (count > 1) text.append(".").append(digits, 1);
        append_exponent(&text, exponent10);
        break;
      default:  // positional where it stays short, else with a shifted exponent
        if (point > 30 || point < -30) {
          text.append("0.").append(digits);
          append_exponent(&text, point);
        } else if (point <= 0) {
          text.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
        } else if (static_cast<size_t>(point) >= count) {
          text.append(digits).append(static_cast<size_t>(point) - count, '0');
        } else {
          text.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
        }
    }
    return text;
  }

  void append_exponent(std::string *text, int exponent) {
    text->push_back(below(2) ? 'e' : 'E');
    if (exponent >= 0 && below(2)) text->push_back('+');
    if (exponent < 0) text->push_back('-');
    if (below(8) == 0) text->append("00");
    text->append(std::to_string(std::abs(exponent)));
  }

  std::mt19937_64 rng_;
};

// Converts `text` through the number step and through strtod; true when both
// give the same bits.
inline bool converts_like_strtod(const std::string &text) {
  double value = 0;
  const char *end = nullptr;
  const tovrel_error_t err = tovrel_read_number(text.data(), text.data() + text.size(), &value, &end);
  const double expected = std::strtod(text.c_str(), nullptr);
  return err == TOVREL_SUCCESS && std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(expected);
}

#endif
