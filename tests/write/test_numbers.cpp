// Number formatting: exact texts for the worked values, the cached powers,
// the integer writer against std::to_chars, and every kind of double read
// back with strtod and with the parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "test_support.h"
#include "write/number_writer.h"

namespace {

// Every formatted double must fit in 24 characters; EXPECT_LE records a failure but still returns
// the text, so the caller's own comparison also runs and reports the value.
std::string format(double v) {
  char buf[tovrel_number_room];
  int n = tovrel_format_number(v, buf);
  EXPECT_LE(n, 24);
  return std::string(buf, static_cast<size_t>(n));
}

// Copying through memcpy reinterprets the 64 bits as a double with exactly the chosen sign,
// exponent field and fraction.
double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The text must be a JSON number that both strtod and the parser read back
// to exactly `v`.
void expect_reads_back(double v) {
  std::string text = format(v);
  char *end = nullptr;
  double back = std::strtod(text.c_str(), &end);
  // strtod must consume the whole text, so a valid prefix followed by stray characters fails here.
  ASSERT_EQ(end, text.c_str() + text.size()) << text;
  // Bits are compared rather than values, so 0 and -0 stay distinct.
  ASSERT_EQ(tovrel_get_dbits(back), tovrel_get_dbits(v)) << text;
  // The parser must accept the same text as a lone number whose root node, nodes[0], carries
  // identical bits.
  tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
  ASSERT_TRUE(doc->is_valid) << text;
  ASSERT_EQ(tovrel_node_type(&doc->nodes[0]), TOVREL_NUMBER) << text;
  ASSERT_EQ(tovrel_get_dbits(doc->nodes[0].val.f64), tovrel_get_dbits(v)) << text;
  tovrel_doc_free(doc);
}

}  // namespace

// The conversion exactly as published, step by step, with none of the
// writer's shortcuts: four 32-bit partial products, the cached-power walk,
// all ten integer divisors, exact-length copies.
namespace reference {

// A value frac × 2^exp with a 64-bit fraction.
struct Fp {
  uint64_t frac;
  int exp;
};

// Returns the high 64 bits of the 128-bit product, rounded to nearest. The low halves of the cross
// products and the high half of al_bl are summed into tmp, and adding 2^31 rounds the dropped 32
// bits. The exponent gains 64 for the discarded low word. Example: 2^63 × 2^63 with both exponents
// 0 gives ah_bh = 2^62 and tmp >> 32 = 0, so the result is 2^62 × 2^64.
Fp multiply(Fp a, Fp b) {
  const uint64_t lomask = 0x00000000FFFFFFFFULL;
  uint64_t ah_bl = (a.frac >> 32) * (b.frac & lomask);
  uint64_t al_bh = (a.frac & lomask) * (b.frac >> 32);
  uint64_t al_bl = (a.frac & lomask) * (b.frac & lomask);
  uint64_t ah_bh = (a.frac >> 32) * (b.frac >> 32);
  uint64_t tmp = (ah_bl & lomask) + (al_bh & lomask) + (al_bl >> 32);
  tmp += 1ULL << 31;
  return Fp{ah_bh + (ah_bl >> 32) + (al_bh >> 32) + (tmp >> 32), a.exp + b.exp + 64};
}

// Starts from an estimated index, then moves one table step (eight entries) at a time until exp +
// cached exponent + 64 lies in [-60, -32]. The clamp and the two breaks stop the walk at entries 0
// and 86. *k gets -348 + 8·idx.
Fp find_cachedpow10(int exp, int *k) {
  int approx = static_cast<int>(-(exp + 87) * 0.30102999566398114);
  int idx = (approx + 348) / 8;
  for (;;) {
    idx = std::clamp(idx, 0, 86);
    int current = exp + tovrel_eisel_lemire_exp[8 * idx] + 64;
    if (current < -60) {
      if (idx == 86) break;
      idx++;
    } else if (current > -32) {
      if (idx == 0) break;
      idx--;
    } else {
      break;
    }
  }
  *k = -348 + 8 * idx;
  return Fp{tovrel_eisel_lemire_mantissa[8 * idx], tovrel_eisel_lemire_exp[8 * idx]};
}

// Lowers the last digit one unit (kappa) at a time while the candidate stays within delta of upper
// and moves closer to w. Here rem is the candidate's distance below upper and frac is w's distance
// below upper.
void round_digit(char *digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t kappa, uint64_t frac) {
  while (rem < frac && delta - rem >= kappa && (rem + kappa < frac || frac - rem > rem + kappa - frac)) {
    digits[ndigits - 1]--;
    rem += kappa;
  }
}

// Splits the scaled upper bound into an integer part1 and a fraction part2 at the binary point
// 2^-one.exp. Digits are emitted until what remains of upper is no more than delta, the interval
// width. Leading zeros are never stored because a digit is kept only once one is nonzero.
int generate_digits(Fp fp, Fp upper, Fp lower, char *digits, int *K) {
  static const uint64_t tens[] = {10000000000000000000ULL, 1000000000000000000ULL, 100000000000000000ULL,
                                  10000000000000000ULL, 1000000000000000ULL, 100000000000000ULL,
                                  10000000000000ULL, 1000000000000ULL, 100000000000ULL, 10000000000ULL,
                                  1000000000ULL, 100000000ULL, 10000000ULL, 1000000ULL, 100000ULL, 10000ULL,
                                  1000ULL, 100ULL, 10ULL, 1ULL};
  uint64_t wfrac = upper.frac - fp.frac;
  uint64_t delta = upper.frac - lower.frac;
  Fp one{1ULL << -upper.exp, upper.exp};
  uint64_t part1 = upper.frac >> -one.exp;
  uint64_t part2 = upper.frac & (one.frac - 1);
  int idx = 0, kappa = 10;
  // Because the cached-power walk leaves -one.exp between 32 and 60, part1 is below 2^32 < 10^10.
  // Integer digits therefore start at tens[10], which is 10^9.
  for (const uint64_t *divp = tens + 10; kappa > 0; divp++) {
    uint64_t div = *divp;
    unsigned digit = static_cast<unsigned>(part1 / div);
    if (digit || idx) digits[idx++] = static_cast<char>(digit + '0');
    part1 -= digit * div;
    kappa--;
    uint64_t tmp = (part1 << -one.exp) + part2;
    if (tmp <= delta) {
      *K += kappa;
      round_digit(digits, idx, delta, tmp, div << -one.exp, wfrac);
      return idx;
    }
  }
  // unit runs through 10, 100, … by walking towards tens[0]. It scales wfrac by 10^n for n
  // fraction digits, the same factor part2 and delta have gained.
  const uint64_t *unit = tens + 18;
  for (;;) {
    part2 *= 10;
    delta *= 10;
    kappa--;
    unsigned digit = static_cast<unsigned>(part2 >> -one.exp);
    if (digit || idx) digits[idx++] = static_cast<char>(digit + '0');
    part2 &= one.frac - 1;
    if (part2 < delta) {
      *K += kappa;
      round_digit(digits, idx, delta, part2, one.frac, wfrac * *unit);
      return idx;
    }
    if (unit != tens) unit--;
  }
}

int grisu2(double d, char *digits, int *K) {
  uint64_t bits = tovrel_get_dbits(d);
  // In IEEE 754 binary64, the low 52 bits are the fraction and bits 52–62 are the biased exponent.
  Fp w{bits & 0x000FFFFFFFFFFFFFULL, static_cast<int>((bits & 0x7FF0000000000000ULL) >> 52)};
  if (w.exp) {
    w.frac += 0x0010000000000000ULL;
    // Normal values gain the hidden bit, and 1075 removes the bias 1023 plus the 52 fraction
    // places. Subnormals keep exponent -1074 without the hidden bit.
    w.exp -= 1075;
  } else {
    w.exp = -1074;
  }
  // upper is the midpoint to the next double, (2f+1)·2^(e-1). It is normalised until bit 53 is
  // set, then shifted 10 more so that bit 63 is set.
  Fp upper{(w.frac << 1) + 1, w.exp - 1};
  while (!(upper.frac & (0x0010000000000000ULL << 1))) {
    upper.frac <<= 1;
    upper.exp--;
  }
  upper.frac <<= 10;
  upper.exp -= 10;
  // For an exact power of two the double below is half as far away, so lower is (4f-1)·2^(e-2).
  // Example for 1.0: lower = 1 - 2^-54 and upper = 1 + 2^-53.
  int l_shift = w.frac == 0x0010000000000000ULL ? 2 : 1;
  Fp lower{(w.frac << l_shift) - 1, w.exp - l_shift};
  // lower is shifted to upper's exponent so generate_digits can subtract fractions directly.
  lower.frac <<= lower.exp - upper.exp;
  lower.exp = upper.exp;
  while (!(w.frac & 0x8000000000000000ULL)) {
    w.frac <<= 1;
    w.exp--;
  }
  int k;
  Fp cp = find_cachedpow10(upper.exp, &k);
  w = multiply(w, cp);
  upper = multiply(upper, cp);
  lower = multiply(lower, cp);
  // Narrowing each bound by one unit keeps the chosen digits inside the true interval despite the
  // rounding in multiply.
  lower.frac++;
  upper.frac--;
  *K = -k;
  return generate_digits(w, upper, lower, digits, K);
}

// Appends only: GCC 12 misreads some string concatenations as overlapping copies.
std::string emit_digits(const char *digits, int ndigits, int K, bool neg) {
  // The value is digits × 10^K, and exp is the magnitude of the first digit's decimal exponent.
  int exp = std::abs(K + ndigits - 1);
  std::string out(neg ? "-" : "");
  // Plain integer form is used while the zeros needed stay under 7, or under 6 for negatives.
  // Example: 17 digits with K=7 give exp=23 < 24, which is plain; negated, 23 < 23 fails and
  // exponent form is used.
  if (K >= 0 && exp < ndigits + (neg ? 6 : 7)) {
    out.append(digits, ndigits);
    out.append(K, '0');
    return out;
  }
  // Point form applies when K > -7 or exp < 4. Example: 1e-5 has digits "1" and K=-5, so offset=-4
  // and the text is "0." + "0000" + "1". For 1.5e-6, K=-7 and exp=6, so exponent form is used.
  if (K < 0 && (K > -7 || exp < 4)) {
    int offset = ndigits - std::abs(K);
    if (offset <= 0) {
      out.append("0.");
      out.append(-offset, '0');
      out.append(digits, ndigits);
    } else {
      out.append(digits, offset);
      out.append(".");
      out.append(digits + offset, ndigits - offset);
    }
    return out;
  }
  // Exponent form keeps at most 18 digits, or 17 with a sign; exp was taken from the full count.
  ndigits = std::min(ndigits, 18 - neg);
  out.append(digits, 1);
  if (ndigits > 1) {
    out.append(".");
    out.append(digits + 1, ndigits - 1);
  }
  out.append(K + ndigits - 1 < 0 ? "e-" : "e+");
  out.append(std::to_string(exp));
  return out;
}

std::string text(double v) {
  uint64_t bits = tovrel_get_dbits(v);
  // -0 must be tested first, because it compares equal to 0 and would otherwise print as "0".
  if (bits == 0x8000000000000000ULL) return "-0";
  // The range is ±(2^53-1), so the int64 cast is done only on values it holds exactly. Infinities
  // and NaN fail this test and fall through to "null".
  if (v >= -9007199254740991.0 && v <= 9007199254740991.0 && v == static_cast<double>(static_cast<int64_t>(v))) {
    return std::to_string(static_cast<int64_t>(v));
  }
  if ((bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL) return "null";
  char digits[32];
  int K = 0;
  int ndigits = grisu2(v, digits, &K);
  EXPECT_LE(ndigits, 18);
  // bits >> 63 is the sign bit.
  return emit_digits(digits, ndigits, K, bits >> 63);
}

}  // namespace reference

// 1e21 has one digit and K=21, so exp=21 ≥ 8 gives exponent form. 1e23 comes out as sixteen nines
// with K=7 and exp=22 < 23, so it is plain: the digits are not always the shortest that reads
// back.
TEST(NumberWriter, WorkedValues) {
  struct Case {
    double v;
    const char *text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {-1.0, "-1"},
      {1e7, "10000000"},
      {1e15, "1000000000000000"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1e23, "99999999999999990000000"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1234.5678, "1234.5678"},
      {12345.678901234567, "1.2345678901234567e+4"},
      {1234.5678901234567, "1234.5678901234567"},
      {1e-5, "0.00001"},
      {-2.5e-5, "-0.000025"},
      {1e-6, "0.000001"},
      {1.5e-6, "1.5e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e105, "1e+105"},
      {1e-105, "1e-105"},
      {-1e16, "-1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case &c : cases) EXPECT_EQ(format(c.v), c.text) << c.text;
}

TEST(NumberWriter, TrailingZerosDecidePlainOrExponentForm) {
  // Seventeen digits times 10^7: plain while at most 7 zeros are needed, 6
  // for negative values.
  double v = 12345678901234567e7;
  EXPECT_EQ(format(v), "123456789012345670000000");
  EXPECT_EQ(format(-v), "-1.2345678901234567e+23");
  // 17 digits with K=6 give exp=22, under the negative limit 23, so both signs stay plain.
  EXPECT_EQ(format(12345678901234568e6), "12345678901234568000000");
  EXPECT_EQ(format(-12345678901234568e6), "-12345678901234568000000");
}

TEST(NumberWriter, CachedPowersMatchTheirDefinition) {
  struct Row {
    int i;
    uint64_t frac;
    int exp;
  } rows[] = {
      {0, 0xfa8fd5a0081c0288ULL, -1220}, {1, 0xbaaee17fa23ebf76ULL, -1193}, {43, 0xd1b71758e219652cULL, -77},
      {44, 0x9c40000000000000ULL, -50},  {45, 0xe8d4a51000000000ULL, -24},  {86, 0xaf87023b9bf0ee6bULL, 1066},
  };
  for (const Row &r : rows) {
    // Entry i stands for 10^(-348+8i); entry 44 is 10^4, the common scale used below.
    EXPECT_EQ(tovrel_powers_ten[r.i].frac, r.frac) << r.i;
    EXPECT_EQ(tovrel_powers_ten[r.i].exp, r.exp) << r.i;
  }
  // Every entry has its top bit set and approximates 10^k to within 2^-63.
  for (int i = 0; i < tovrel_npowers; i++) {
    const tovrel_fp_t &p = tovrel_powers_ten[i];
    ASSERT_TRUE(p.frac >> 63) << i;
    // long double keeps the 2^-63 check above double's precision.
    long double ratio = std::ldexp(static_cast<long double>(p.frac), p.exp) /
                        std::pow(10.0L, static_cast<long double>(-348 + 8 * i));
    EXPECT_NEAR(static_cast<double>(ratio), 1.0, 1e-18) << i;
  }
  // tovrel_tens shares the layout of the reference tens table: index 10 is 10^9 and index 18 is
  // 10. The digit table holds pairs "00"…"99" followed by a NUL at 200.
  EXPECT_EQ(tovrel_tens[10], 1000000000u);
  EXPECT_EQ(tovrel_tens[18], 10u);
  EXPECT_EQ(std::string(&tovrel_digit_table[2 * 7], 2), "07");
  EXPECT_EQ(std::string(&tovrel_digit_table[2 * 99], 2), "99");
  EXPECT_EQ(tovrel_digit_table[200], '\0');
}

// At the exact scale 10^4 the generation state is computed without the
// three products; it must be the state the products give, for every biased
// exponent of the run, powers of two (the narrower lower gap) included.
TEST(NumberWriter, CommonScaleStateMatchesTheProducts) {
  std::mt19937_64 rng(4);
  for (int biased = tovrel_common_first_biased; biased < tovrel_common_end_biased; biased++) {
    for (int i = 0; i < 20000; i++) {
      // i=0 gives a zero fraction (a power of two, where the lower gap is narrower), i=1 gives the
      // all-ones fraction, and the rest are random.
      uint64_t fraction = i == 0 ? 0 : i == 1 ? tovrel_dbl_fraction_mask : rng() & tovrel_dbl_fraction_mask;
      double d = from_bits(static_cast<uint64_t>(biased) << 52 | fraction);
      tovrel_fp_t w, lower, upper;
      ASSERT_EQ(tovrel_scaled_boundaries(d, &w, &lower, &upper), tovrel_common_scale);
      tovrel_digit_state_t expected = tovrel_digit_state_of(&w, &lower, &upper);
      tovrel_digit_state_t st = tovrel_common_scale_state(tovrel_get_dbits(d), biased);
      ASSERT_EQ(st.part1, expected.part1) << std::hexfloat << d;
      ASSERT_EQ(st.part2, expected.part2) << std::hexfloat << d;
      ASSERT_EQ(st.delta, expected.delta) << std::hexfloat << d;
      ASSERT_EQ(st.wfrac, expected.wfrac) << std::hexfloat << d;
      ASSERT_EQ(st.shift, expected.shift) << std::hexfloat << d;
    }
  }
  // The neighbouring exponents take other powers.
  tovrel_fp_t w, lower, upper;
  // tovrel_common_end_biased is exclusive, so it and the exponent just before the first one must
  // choose other scales.
  EXPECT_NE(tovrel_scaled_boundaries(from_bits(static_cast<uint64_t>(tovrel_common_first_biased - 1) << 52), &w,
                                     &lower, &upper),
            tovrel_common_scale);
  EXPECT_NE(tovrel_scaled_boundaries(from_bits(static_cast<uint64_t>(tovrel_common_end_biased) << 52), &w, &lower,
                                     &upper),
            tovrel_common_scale);
}

// Small integers are written in place by a shortcut whose range test reads
// the bits; at and around its edges, and for what it must leave alone, the
// text is the general formatter's.
TEST(NumberWriter, SmallIntegerShortcutWritesTheSameText) {
  // The values cover 2^32-1 and 2^32, halves next to them, 10^8 boundaries, tiny and huge values,
  // negatives, infinities and NaN.
  const double values[] = {0.0, -0.0, 1.0, 9.0, 10.0, 99999999.0, 100000000.0, 4294967295.0, 4294967296.0,
                           4294967295.5, 4294967294.5, 0.5, 1e-300, 5e-324, -1.0, -4294967295.0, 1e300,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 1234567.0, 1234567.25};
  for (double v : values) {
    char mine[tovrel_number_room];
    // tovrel_write_number returns the end pointer, so the length is the difference.
    size_t n = static_cast<size_t>(tovrel_write_number(mine, v) - mine);
    EXPECT_EQ(std::string(mine, n), format(v)) << std::hexfloat << v;
  }
}

TEST(NumberWriter, IntegerWriterAgreesWithToChars) {
  std::vector<int64_t> values = {0, 1, -1, 9, 10, 99, 100, -100, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // p runs through 10^0…10^17; with ±1 neighbours this crosses every change in digit count, such
  // as 99 to 100.
  for (int64_t p = 1; p < INT64_MAX / 10; p *= 10) {
    for (int64_t d : {-1, 0, 1}) values.insert(values.end(), {p + d, -(p + d)});
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; i++) {
    // Shifting by a random amount spreads the values over every length, and the sign alternates.
    values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1));
  }
  for (int64_t v : values) {
    char expected[24], got[24];
    auto res = std::to_chars(expected, expected + sizeof expected, v);
    int n = tovrel_write_i64(got, v);
    ASSERT_EQ(std::string(got, static_cast<size_t>(n)), std::string(expected, res.ptr)) << v;
  }
  char buf[24];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(tovrel_write_i64(buf, INT64_MIN))), "-9223372036854775808");
}

TEST(NumberWriter, IntegralValuesRouteByMagnitude) {
  // 2^53+2 lies outside the exact-integer range yet must still print with no point or exponent.
  for (double v : {9007199254740991.0, -9007199254740991.0, 9007199254740994.0, -123456789012.0}) {
    std::string text = format(v);
    EXPECT_EQ(text.find_first_of(".e"), std::string::npos) << text;
  }
  EXPECT_EQ(format(9007199254740994.0), "9007199254740994");
  EXPECT_EQ(format(-9007199254740992.0), "-9007199254740992");
}

TEST(NumberWriter, EveryKindOfDoubleReadsBack) {
  std::mt19937_64 rng(42);
  // Random bit patterns cover every exponent, subnormals and both signs.
  for (int i = 0; i < 300000; i++) {
    double v = from_bits(rng());
    // Infinities and NaN print "null", which cannot read back.
    if (!std::isfinite(v)) continue;
    expect_reads_back(v);
    // An ASSERT failure only returns from the helper, so the loop checks and stops.
    if (HasFatalFailure()) return;
  }
  // Subnormals and the smallest normals.
  for (int i = 0; i < 20000; i++) {
    // Every value below 0x0020000000000000 has an exponent field of 0 or 1.
    expect_reads_back(from_bits(rng() % 0x0020000000000000ULL));
    if (HasFatalFailure()) return;
  }
  // Integers around 2^53 and the powers of two and ten at the range ends.
  for (int64_t d = -3000; d <= 3000; d++) {
    // Above 2^53 doubles are 2 apart, so each step of 2 gives a new double; below it the spacing
    // is 1.
    expect_reads_back(9007199254740992.0 + static_cast<double>(d) * 2);
    expect_reads_back(-9007199254740992.0 + static_cast<double>(d));
  }
  for (int e = -1074; e <= 1023; e++) expect_reads_back(std::ldexp(1.0, e));
  for (int e = -323; e <= 307; e++) {
    expect_reads_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
    expect_reads_back(-std::strtod(("9.87654321e" + std::to_string(e)).c_str(), nullptr));
  }
  // Short decimals, the usual content of documents.
  for (int i = 0; i < 100000; i++) {
    // Up to seven digits are divided by 10^0…10^11, so most of these values are inexact.
    double v = static_cast<double>(rng() % 2000000) / std::pow(10.0, static_cast<double>(rng() % 12));
    expect_reads_back(i % 2 ? v : -v);
    if (HasFatalFailure()) return;
  }
  expect_reads_back(std::numeric_limits<double>::max());
  expect_reads_back(std::numeric_limits<double>::min());
  expect_reads_back(std::numeric_limits<double>::denorm_min());
}

TEST(NumberWriter, SameTextAsThePlainAlgorithm) {
  std::mt19937_64 rng(99);
  // A failed ASSERT returns only from the lambda; HasFatalFailure ends the loops.
  auto check = [](double v) {
    std::string expected = reference::text(v);
    ASSERT_EQ(format(v), expected) << std::hexfloat << v;
  };
  for (int i = 0; i < 1000000; i++) {
    check(from_bits(rng()));
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 200000; i++) {
    check(from_bits(rng() % 0x0020000000000000ULL));  // subnormals, smallest normals
    check(static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 20)));
    // The top 53 random bits are scaled by 2^-100…2^99.
    check(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100));
    if (HasFatalFailure()) return;
  }
  // Decimals of up to 17 significant digits, many of them at the magnitudes
  // of the common scale: their digits end at every place of the fraction's
  // eight-digit blocks.
  for (int i = 0; i < 400000; i++) {
    uint64_t r = rng();
    // r >> 58 (0–63) shortens the digit count, and the divisor 10^8…10^21 places the point.
    double digits = static_cast<double>(r % 100000000000000000ULL >> (r >> 58));
    check(digits / std::pow(10.0, static_cast<double>(8 + (r >> 32) % 14)));
    if (HasFatalFailure()) return;
  }
  for (int e = -1074; e <= 1023; e++) check(std::ldexp(1.0, e));
}
