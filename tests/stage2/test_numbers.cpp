// Number tokens: grammar, conversion on the fast and the slow layer, locales
// and huge exponents.
#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "stage2/numbers.h"

namespace {

// True when [str, limit) is exactly one JSON number followed only by
// whitespace.
bool tovrel_is_valid_number(const char *str, const char *limit) {
  tovrel_decimal_t decimal;
  const char *end = tovrel_scan_number(str, limit, &decimal);
  return end && tovrel_is_all_whitespace(end, limit);
}


// The number step on any text. The walk hands it only bare runs of the
// tape, after whose end nothing but whitespace can stand, so it looks at the
// one byte after the number; here the rest must be whitespace too.
tovrel_error_t read_number_text(const char *start, const char *limit, double *value, const char **end) {
  const tovrel_error_t err = tovrel_read_number(start, limit, value, end);
  if (err == TOVREL_SUCCESS && !tovrel_is_all_whitespace(*end, limit)) return TOVREL_ERROR_INVALID_NUMBER;
  return err;
}

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

std::string zeros(size_t n) { return std::string(n, '0'); }

// A document with counting hooks, and the number step run on a token that
// ends right before a protected page, so any read past the limit faults.
class NumberStep : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = tovrel_doc_new_ex(&counting_.hooks);
    ASSERT_NE(doc_, nullptr);
  }
  void TearDown() override {
    tovrel_doc_free(doc_);
    EXPECT_EQ(counting_.live_blocks(), 0u);
  }

  tovrel_error_t convert(const std::string &text, double *value) {
    GuardedBuffer buffer(text);
    const char *end = nullptr;
    const tovrel_error_t err = read_number_text(buffer.data(), buffer.data() + text.size(), value, &end);
    if (err == TOVREL_SUCCESS) {
      EXPECT_TRUE(end > buffer.data() && end <= buffer.data() + text.size()) << text;
    }
    return err;
  }

  double value_of(const std::string &text) {
    double value = NAN;
    EXPECT_EQ(convert(text, &value), TOVREL_SUCCESS) << text;
    return value;
  }

  CountingAllocator counting_;
  tovrel_doc_t *doc_ = nullptr;
};

// Whether the fast layer settles `text` on its own.
bool fast_layer_converts(const std::string &text) {
  const char *end = nullptr;
  double value = 0;
  return tovrel_parse_fast_float(text.data(), text.data() + text.size(), &end, &value);
}

}  // namespace

TEST_F(NumberStep, ZerosKeepTheSignOfTheText) {
  struct Case {
    const char *text;
    bool negative;
  } cases[] = {{"0", false},    {"-0", true},        {"0.0", false},   {"-0.0", true},
               {"0e5", false},  {"-0E-5", true},     {"-0.000", true}, {"0.00000000000000000000000000", false},
               {"1e-400", false}, {"-1e-400", true}, {"-1e-99999999999999999999", true}};
  for (const Case &c : cases) {
    const double v = value_of(c.text);
    EXPECT_EQ(v, 0.0) << c.text;
    EXPECT_EQ(std::signbit(v), c.negative) << c.text;
  }
}

// Expected values come from the compiler's own reading of the literal, so
// they do not depend on the C library's strtod.
TEST_F(NumberStep, ConvertsToTheNearestDouble) {
  struct Case {
    const char *text;
    double expected;
  } cases[] = {
      {"0.3", 0.3},
      {"0.1", 0.1},
      {"1e22", 1e22},
      {"1.5e-21", 1.5e-21},
      {"9007199254740991", 9007199254740991.0},
      {"9007199254740993", 9007199254740992.0},
      {"1e23", 1e23},
      {"-1e23", -1e23},
      {"123456789012345678901", 123456789012345678901.0},
      {"1.00000000000000000000", 1.0},
      {"0.000000000000000000000000000001234", 0.000000000000000000000000000001234},
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623158e308", DBL_MAX},
      {"1.7976931348623159e308", INFINITY},
      {"1e309", INFINITY},
      {"2e308", INFINITY},
      {"-1e309", -INFINITY},
      {"1e400", INFINITY},
      {"1e99999", INFINITY},
      {"1e-308", 1e-308},
      {"5e-324", 5e-324},
      {"2e-324", 0.0},
      {"3e-324", 5e-324},
      {"2.2250738585072014e-308", DBL_MIN},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e0000000000000000000000005", 1e5},
      {"-12.5E+2", -1250.0},
      {"7.2057594037927933e16", 7.2057594037927933e16},
      {"4.4501477170144023e-308", 4.4501477170144023e-308},
      {"9223372036854775807", 9223372036854775807.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"2.4703282292062328e-324", 5e-324},
      {"2.4703282292062327e-324", 0.0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bits(value_of(c.text)), bits(c.expected)) << c.text;
  }
  EXPECT_EQ(bits(value_of("0.3")), 0x3FD3333333333333u);
}

TEST(FastLayer, DeclinesOnlyWhatItCannotSettle) {
  struct Case {
    const char *text;
    bool fast;
  } cases[] = {
      {"1e22", true},   {"1.5e-21", true},   {"9007199254740991", true},
      {"0.000000000000000000000000000001234", true},
      {"2.2250738585072014e-308", true},  // smallest normal
      {"1e400", true},  {"1e99999", true},   {"1e-400", true},  {"-0", true},
      {"1234567890123456789", true},  // 19 digits: still exact in the mantissa
      {"505874922023837696", true},   // a double exactly: nothing discarded
      {"1e23", false},  // discarded bits exactly at the halfway value
      {"123456789012345678901", false},  {"1.00000000000000000000", false},
      {"1e-308", false}, {"5e-324", false},  // subnormal results
  };
  for (const Case &c : cases) EXPECT_EQ(fast_layer_converts(c.text), c.fast) << c.text;
}

TEST(FastLayer, LeadingFractionZerosCostNoDigits) {
  const std::string text = "0.000000000000000000000000000001234";
  tovrel_decimal_t decimal;
  EXPECT_EQ(tovrel_scan_number(text.data(), text.data() + text.size(), &decimal), text.data() + text.size());
  EXPECT_EQ(decimal.mantissa, 1234u);
  EXPECT_EQ(decimal.exponent, -33);
  EXPECT_FALSE(decimal.has_truncated);
}

TEST_F(NumberStep, RejectsAnythingButOneNumberAndWhitespace) {
  const std::vector<std::string> invalid = {
      "",      "01",   "-",    "-a",   "+1",   ".5",   "5.",   "1e",    "1e+",      "1.e5",   "0x10",
      "1x",    "Infinity",     "NaN",  "-Infinity",    "x",    "-01",   "00",       "1.5.2",  "1e5e5",
      "1 2",   "--1",  "1e-",  "- 1",  "1,",   "1E+-2", "1.5e", std::string("1\0", 2), "\xff",
      "0.e1",  "1_000", "1e5.5", "1 x",
  };
  for (const std::string &text : invalid) {
    double value = 0;
    EXPECT_EQ(convert(text, &value), TOVREL_ERROR_INVALID_NUMBER) << text;
    EXPECT_FALSE(tovrel_is_valid_number(text.data(), text.data() + text.size())) << text;
  }
}

TEST_F(NumberStep, AcceptsWhitespaceBeforeTheLimit) {
  const std::vector<std::string> valid = {"1 ", "-2.5e3\t", "0\r\n", "7 \t\r\n ", "1e5\n", "-0.0  "};
  for (const std::string &text : valid) {
    EXPECT_TRUE(tovrel_is_valid_number(text.data(), text.data() + text.size())) << text;
    EXPECT_EQ(value_of(text), std::strtod(text.c_str(), nullptr)) << text;
  }
}

// Only the token's own bytes are read: the limit may sit right after a digit,
// a point or a sign with more digits following in memory.
TEST(FastLayer, ReadsNothingAtOrPastTheLimit) {
  const std::string text = "123.456e+78";
  for (size_t n = 0; n <= text.size(); n++) {
    GuardedBuffer buffer(text.substr(0, n));
    const bool valid = tovrel_is_valid_number(buffer.data(), buffer.data() + n);
    const char *c = text.c_str() + (n ? n - 1 : 0);
    EXPECT_EQ(valid, n > 0 && *c >= '0' && *c <= '9') << n;
  }
}

namespace {

// The number step on a copy of `text` in a heap block of exactly its size
// (the sanitizers then see any read outside the token) and on a copy ending
// before a protected page. Both must agree; true when the token is valid.
bool step_on_exact_copies(const std::string &text, double *value, size_t *length) {
  const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  const char *end = nullptr;
  const bool valid = read_number_text(exact.get(), exact.get() + text.size(), value, &end) == TOVREL_SUCCESS;
  GuardedBuffer guarded(text);
  const char *guarded_end = nullptr;
  double guarded_value = 0;
  const bool guarded_valid =
      read_number_text(guarded.data(), guarded.data() + text.size(), &guarded_value, &guarded_end) == TOVREL_SUCCESS;
  EXPECT_EQ(valid, guarded_valid) << text;
  if (!valid) return false;
  *length = static_cast<size_t>(end - exact.get());
  EXPECT_EQ(guarded_end - guarded.data(), end - exact.get()) << text;
  EXPECT_EQ(bits(guarded_value), bits(*value)) << text;
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Plain reading of -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? followed
// only by JSON whitespace.
bool follows_number_grammar(const std::string &text) {
  size_t i = 0;
  auto digit_run = [&] {
    const size_t start = i;
    while (i < text.size() && is_ascii_digit(text[i])) i++;
    return i > start;
  };
  auto next_is = [&](const char *set) { return i < text.size() && text[i] != '\0' && std::strchr(set, text[i]); };
  if (next_is("-")) i++;
  if (next_is("0")) {
    i++;
  } else if (!next_is("123456789") || !digit_run()) {
    return false;
  }
  if (next_is(".")) {
    i++;
    if (!digit_run()) return false;
  }
  if (next_is("eE")) {
    i++;
    if (next_is("+-")) i++;
    if (!digit_run()) return false;
  }
  while (next_is(" \t\n\r")) i++;
  return i == text.size();
}

}  // namespace

// Integer and fraction runs of every length from 1 to 20 digits, with the
// run ending at the token's limit or before an exponent or whitespace, as
// strtod reads them; then each of their bytes replaced by a byte next to the
// digits or one a digit check might confuse, as the grammar decides.
TEST(FastLayer, DigitRunsOfEveryLengthAgreeWithStrtodAndTheGrammar) {
  std::mt19937_64 random(7);
  auto digits = [&](size_t n, bool nonzero_first) {
    std::string run;
    for (size_t i = 0; i < n; i++) run += static_cast<char>('0' + random() % 10);
    if (nonzero_first) run[0] = static_cast<char>('1' + random() % 9);
    return run;
  };
  const char replacements[] = {'/', ':', '.', '-', 'e', ' ', '0', '\0', '\xb0', '\xb9'};
  size_t checked = 0;
  for (size_t int_digits = 1; int_digits <= 20; int_digits++) {
    for (size_t fraction_digits = 0; fraction_digits <= 20; fraction_digits++) {
      for (const char *suffix : {"", "e-7", " ", "E+2\n"}) {
        std::string number = (random() % 2 ? "-" : "") + digits(int_digits, int_digits > 1 || random() % 2);
        if (fraction_digits) number += "." + digits(fraction_digits, false);
        const std::string text = number + suffix;
        double value = 0;
        size_t length = 0;
        ASSERT_TRUE(step_on_exact_copies(text, &value, &length)) << text;
        EXPECT_EQ(length, std::min(text.find_first_of(" \n"), text.size())) << text;
        EXPECT_EQ(bits(value), bits(std::strtod(text.c_str(), nullptr))) << text;
        if (text.size() > 24) continue;
        for (size_t i = 0; i < text.size(); i++) {
          for (const char c : replacements) {
            std::string mutated = text;
            mutated[i] = c;
            const bool valid = step_on_exact_copies(mutated, &value, &length);
            EXPECT_EQ(valid, follows_number_grammar(mutated)) << mutated;
            if (valid) {
              EXPECT_EQ(bits(value), bits(std::strtod(mutated.c_str(), nullptr))) << mutated;
            }
            checked++;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

// The walk's reader of the commonest shapes takes exactly the numbers of
// at most 19 digits, without exponent, that end at their token's limit or
// before fewer than 32 bytes of whitespace there, and only when 32 bytes of
// the text end at the number. For each one it gives the same decimal and
// end as the general scan, and the double strtod reads. Tokens of every
// integer and fraction length, then with each byte replaced as above, then
// followed by whitespace; each ends before a protected page, after bytes of
// the text that must not count (digits, points, signs) or too few of them.
TEST(PlainNumbers, TakeExactlyTheirShapeAndAgreeWithTheGeneralScan) {
  std::mt19937_64 random(11);
  auto digits = [&](size_t n, bool nonzero_first) {
    std::string run;
    for (size_t i = 0; i < n; i++) run += static_cast<char>('0' + random() % 10);
    if (nonzero_first && n > 0) run[0] = static_cast<char>('1' + random() % 9);
    return run;
  };
  auto is_plain = [](const std::string &token) {
    const size_t digit_count = static_cast<size_t>(std::count_if(token.begin(), token.end(), is_ascii_digit));
    return follows_number_grammar(token) && token.find_first_of("eE \t\n\r") == std::string::npos &&
           digit_count <= 19;
  };
  std::vector<std::string> tokens;
  for (size_t int_digits = 1; int_digits <= 21; int_digits++) {
    for (size_t fraction_digits = 0; fraction_digits <= 21; fraction_digits++) {
      std::string token = (random() % 2 ? "-" : "") + digits(int_digits, int_digits > 1 || random() % 2);
      if (fraction_digits) token += "." + digits(fraction_digits, false);
      tokens.push_back(token);
    }
  }
  const size_t unmutated = tokens.size();
  const char replacements[] = {'/', ':', '.', '-', 'e', ' ', '0', '\0', '\xb0', '\xb9'};
  for (size_t t = 0; t < unmutated; t++) {
    if (tokens[t].size() > 23) continue;
    for (size_t i = 0; i < tokens[t].size(); i++) {
      for (const char c : replacements) {
        std::string mutated = tokens[t];
        mutated[i] = c;
        tokens.push_back(mutated);
      }
    }
  }
  const std::string spaces[] = {" ", "\n      ", "\r\n\t ", std::string(31, ' '), std::string(32, ' ')};
  for (size_t t = 0; t < unmutated; t++) {
    for (const std::string &space : spaces) tokens.push_back(tokens[t] + space);
  }
  const std::string fillers[] = {std::string(40, '5'), std::string(40, '.'), std::string(40, '-'), "[1,"};
  size_t accepted = 0;
  for (const std::string &token : tokens) {
    const std::string number = token.substr(0, token.find_last_not_of(" \t\n\r") + 1);
    for (const std::string &filler : fillers) {
      GuardedBuffer buffer(filler + token);
      const char *start = buffer.data() + filler.size();
      const char *limit = start + token.size();
      tovrel_plain_number_t plain;
      const bool taken = tovrel_scan_plain_number(buffer.data(), start, limit, &plain);
      ASSERT_EQ(taken, is_plain(number) && token.size() - number.size() < 32 && filler.size() + number.size() >= 32)
          << filler << " " << token;
      if (!taken) continue;
      accepted++;
      EXPECT_EQ(plain.end, start + number.size()) << token;
      tovrel_decimal_t decimal;
      ASSERT_EQ(tovrel_scan_number(start, limit, &decimal), plain.end) << token;
      EXPECT_FALSE(decimal.has_truncated) << token;
      EXPECT_EQ(plain.mantissa, decimal.mantissa) << token;
      EXPECT_EQ(plain.exponent, decimal.exponent) << token;
      EXPECT_EQ(plain.negative, decimal.negative) << token;
      EXPECT_EQ(plain.has_point, token.find('.') != std::string::npos) << token;
      EXPECT_EQ(bits(tovrel_convert_plain(&plain, start, number.size())), bits(std::strtod(token.c_str(), nullptr)))
          << token;
    }
  }
  EXPECT_GT(accepted, 1000u);
}

// Through the parser, numbers of the plain shapes and of the others, ending
// at a comma, before whitespace or at the end of the text, read as strtod
// reads them: each alone in an array (too close to the text's start for
// the plain reader) and among the others in a long one, indented or not.
// Integers near 2^63 and 2^54 test the conversion's own rounding.
TEST(ParsedNumbers, EveryShapeInEveryPositionMatchesStrtod) {
  const std::vector<std::string> shapes = {
      "0", "-0", "7", "-42", "33408", "4278190080", "1234567890123456789", "12345678901234567890", "0.5",
      "-0.0636837780476", "2.34647130966", "-65.613616999999977", "43.420273000000009", "141.25", "-1234.5678",
      "0.000000000000000001234", "1.5e-7", "-0.0095913559198400004", "123456789.123456789", "9007199254740993",
      "1e23", "-0.0", "0.000", "18014398509481985", "-18014398509481987", "9223372036854775807",
      "9223372036854775808", "-9999999999999999999"};
  const char *const separators[] = {",", " ,", ",\n  ", "\t,"};
  auto expect_elements = [](const std::string &json, const std::vector<std::string> &elements) {
    tovrel_doc_t *doc = tovrel_parse(json.data(), json.size());
    ASSERT_TRUE(doc->is_valid) << json;
    ASSERT_EQ(tovrel_size(doc->root), elements.size()) << json;
    for (size_t i = 0; i < elements.size(); i++) {
      EXPECT_EQ(bits(tovrel_num(tovrel_get_index(doc->root, i))), bits(std::strtod(elements[i].c_str(), nullptr)))
          << elements[i];
    }
    tovrel_doc_free(doc);
  };
  std::vector<std::string> elements;
  std::string json = "[";
  for (size_t round = 0; round < 4; round++) {
    for (const std::string &shape : shapes) {
      if (!elements.empty()) json += separators[elements.size() % 4];
      json += shape;
      elements.push_back(shape);
    }
  }
  expect_elements(json + "]", elements);
  expect_elements(json + "\n  ]", elements);
  for (const std::string &shape : shapes) expect_elements("[" + shape + "]", {shape});
}

// Long texts go to the slow layer, which reads them in place.
TEST_F(NumberStep, LongTextsAllocateNothing) {
  const size_t mallocs = counting_.mallocs;
  EXPECT_EQ(value_of("1." + zeros(510)), 1.0);
  EXPECT_EQ(value_of("1" + zeros(600) + "e-600"), 1.0);
  EXPECT_EQ(counting_.mallocs, mallocs);
}

// A fraction's leading zeros and the written exponent cancel exactly, however
// large both are.
TEST_F(NumberStep, HugeExponentsCancelExactly) {
  struct Case {
    std::string text;
    double expected;
  } cases[] = {
      {"0." + zeros(99999) + "1e100000", 1.0},
      {"-0." + zeros(99999) + "1e100000", -1.0},
      {"0." + zeros(99999) + "1e99999", 0.1},
      {"0." + zeros(99999) + "25E+0000100002", 250.0},
      {"1" + zeros(100000) + "e-100000", 1.0},
      {"-1" + zeros(100000) + "e-100001", -0.1},
      {"1e" + std::string(40, '9'), INFINITY},
      {"1e-" + std::string(40, '9'), 0.0},
      {"0e" + std::string(40, '9'), 0.0},
      {"-1e+" + std::string(40, '9'), -INFINITY},
      {"1e2147483648", INFINITY},
      {"1e-2147483649", 0.0},
      {"1e4294967296", INFINITY},
      {"0." + zeros(30) + "1e4294967327", INFINITY},
      {"1" + zeros(30) + "e" + std::string(40, '9'), INFINITY},
      {"-1" + zeros(30) + "e-" + std::string(40, '9'), -0.0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bits(value_of(c.text)), bits(c.expected)) << c.text.substr(0, 20) << "... " << c.text.size();
  }
}

// Results beyond the double range, which the slow layer's converter reports
// without a value, and texts it must read whole.
TEST(SlowLayer, AgreesWithStrtodAtTheEndsOfTheRange) {
  const std::vector<std::string> texts = {
      "123456789012345678901e400", "-123456789012345678901e400", "123456789012345678901e-400",
      "-123456789012345678901e-400", "2.4703282292062327e-324", "-2.4703282292062328e-324",
      "1.7976931348623158079e308", "1.7976931348623159e308", "4.9406564584124654e-324",
      "0." + zeros(99999) + "1e100000", "1" + zeros(100000) + "e-100000",
      "1" + zeros(30) + "e" + std::string(40, '9'), "-1" + zeros(30) + "e-" + std::string(40, '9'),
      "-1" + zeros(700) + "e-300", "1" + zeros(700) + "e-1024", "0." + zeros(700) + "1e400",
      "0." + zeros(300) + "1e-30", "0.0000e99999", "123.456e306", "-0.00123e-321"};
  for (const std::string &text : texts) {
    EXPECT_EQ(bits(tovrel_convert_slow(text.data(), text.size())), bits(std::strtod(text.c_str(), nullptr)))
        << text.substr(0, 40);
  }
}

namespace {

// A directory holding a de_DE.UTF-8 locale made with localedef, generated
// once (and kept in the test scratch directory); empty when that fails.
const std::string &generated_locale_dir() {
  static const std::string dir = [] {
    const std::string path = std::string(testing::TempDir()) + "tovrel_locales";
    const std::string command = "test -d '" + path + "/de_DE.UTF-8' || (mkdir -p '" + path +
                                "' && localedef -i de_DE -f UTF-8 '" + path + "/de_DE.UTF-8' >/dev/null 2>&1)";
    return std::system(command.c_str()) == 0 ? path : std::string();
  }();
  return dir;
}

// Switches LC_NUMERIC to a locale whose decimal separator is a comma for the
// life of the object: an installed one, else one generated for the tests.
// `active` is false when neither can be had.
class CommaLocale {
 public:
  CommaLocale() {
    const char *current = setlocale(LC_NUMERIC, nullptr);
    saved_ = current ? current : "C";
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (use(name)) return;
    }
    const std::string &dir = generated_locale_dir();
    if (dir.empty()) return;
    const char *old_path = getenv("LOCPATH");
    const std::string saved_path = old_path ? old_path : "";
    setenv("LOCPATH", dir.c_str(), 1);
    use("de_DE.UTF-8");
    if (old_path) {
      setenv("LOCPATH", saved_path.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  ~CommaLocale() { setlocale(LC_NUMERIC, saved_.c_str()); }
  CommaLocale(const CommaLocale &) = delete;

  bool active = false;

 private:
  bool use(const char *name) {
    if (!setlocale(LC_NUMERIC, name)) return false;
    active = localeconv()->decimal_point[0] == ',';
    if (!active) setlocale(LC_NUMERIC, saved_.c_str());
    return active;
  }
  std::string saved_;
};

}  // namespace

TEST_F(NumberStep, CommaDecimalLocaleDoesNotChangeTheValue) {
  CommaLocale comma;
  if (!comma.active) GTEST_SKIP() << "no locale with a comma decimal separator can be had";
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);  // the process's strtod now stops at the point
  EXPECT_EQ(value_of("1.50000000000000000000"), 1.5);
  EXPECT_EQ(value_of("-2.5e-400"), -0.0);
  EXPECT_EQ(value_of("1e23"), 1e23);
  EXPECT_EQ(value_of("3.25"), 3.25);
}

TEST(PowerTables, TellingRowsAndShape) {
  struct Row {
    size_t i;
    uint64_t mantissa;
    int exp;
  } rows[] = {{0, 0xFA8FD5A0081C0288u, -1220},
              {347, 0xCCCCCCCCCCCCCCCDu, -67},
              {348, 0x8000000000000000u, -63},
              {349, 0xA000000000000000u, -60},
              {690, 0x892179BE91D43A44u, 1073}};
  for (const Row &r : rows) {
    EXPECT_EQ(tovrel_eisel_lemire_mantissa[r.i], r.mantissa) << r.i;
    EXPECT_EQ(tovrel_eisel_lemire_exp[r.i], r.exp) << r.i;
  }
  // Each power of ten is 3.32 binary orders above the last; every mantissa is normalised.
  for (size_t i = 0; i < 691; i++) {
    EXPECT_GE(tovrel_eisel_lemire_mantissa[i], uint64_t{1} << 63) << i;
    if (i > 0) {
      const int step = tovrel_eisel_lemire_exp[i] - tovrel_eisel_lemire_exp[i - 1];
      EXPECT_TRUE(step == 3 || step == 4) << i;
    }
  }
  // 10^0 .. 10^27 are exact: mantissa * 2^exp == 10^q.
  for (size_t q = 0; q <= 19; q++) {
    const uint64_t m = tovrel_eisel_lemire_mantissa[348 + q];
    const int shift = -tovrel_eisel_lemire_exp[348 + q];
    uint64_t power = 1;
    for (size_t k = 0; k < q; k++) power *= 10;
    EXPECT_EQ(m >> shift, power) << q;
    EXPECT_EQ(m & ((uint64_t{1} << shift) - 1), 0u) << q;
  }
}

namespace {

struct Token {
  size_t offset, length;
};

// Every number token of a JSON text (bytes outside strings that start with a
// minus sign or a digit), found by a plain byte scan.
std::vector<Token> number_tokens(const std::string &json) {
  std::vector<Token> tokens;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < json.size() && json[end] != '\0' && std::strchr("+-.0123456789eE", json[end])) end++;
      tokens.push_back({i, end - i});
      i = end - 1;
    }
  }
  return tokens;
}

std::string read_corpus(const char *name) {
  std::ifstream in(std::string(TOVREL_CORPUS_DIR) + "/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

TEST_F(NumberStep, CorpusNumbersMatchStrtod) {
  size_t total = 0;
  for (const char *name : {"canada.json", "mesh.json", "numbers.json", "twitter.json", "citm_catalog.json"}) {
    const std::string json = read_corpus(name);
    ASSERT_FALSE(json.empty()) << name;
    for (const Token &t : number_tokens(json)) {
      const std::string token = json.substr(t.offset, t.length);
      double value = 0;
      const char *end = nullptr;
      const char *start = json.data() + t.offset;
      ASSERT_EQ(tovrel_read_number(start, start + t.length, &value, &end), TOVREL_SUCCESS) << name << ": " << token;
      EXPECT_EQ(end, start + t.length) << name << ": " << token;
      EXPECT_EQ(bits(value), bits(std::strtod(token.c_str(), nullptr))) << name << ": " << token;
      total++;
    }
  }
  EXPECT_GT(total, 100000u);
}

// Through the whole parser: each number is one element of an array, and a
// bad one is reported at its first byte.
TEST(ParsedNumbers, ValuesAndErrorOffsets) {
  const std::string json = "[0, -0.0 , 1e23,\n-1e-400\t,0." + zeros(600) + "1e601, 5e-324, 1E+2]";
  tovrel_doc_t *doc = tovrel_parse(json.data(), json.size());
  ASSERT_TRUE(doc->is_valid) << tovrel_error_string(doc->error);
  const double expected[] = {0.0, -0.0, 1e23, -0.0, 1.0, 5e-324, 100.0};
  ASSERT_EQ(tovrel_size(doc->root), 7u);
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(bits(tovrel_num(tovrel_get_index(doc->root, i))), bits(expected[i])) << i;
  tovrel_doc_free(doc);

  struct Bad {
    const char *json;
    size_t offset;
  } bad[] = {{"[1, 01]", 4}, {"[x]", 1}, {"{\"a\": -}", 6}, {"[1.e5]", 1}, {"+1", 0}, {"[1 2]", 3}, {"1.5x", 0}};
  for (const Bad &b : bad) {
    tovrel_doc_t *d = tovrel_parse(b.json, std::strlen(b.json));
    EXPECT_FALSE(d->is_valid) << b.json;
    EXPECT_EQ(d->error, std::strcmp(b.json, "[1 2]") == 0 ? TOVREL_ERROR_MISSING_COMMA : TOVREL_ERROR_INVALID_NUMBER)
        << b.json;
    EXPECT_EQ(d->error_offset, b.offset) << b.json;
    tovrel_doc_free(d);
  }
}
