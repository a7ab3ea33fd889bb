// Numbers. The input is a number text. Parsed alone and inside an array, it
// is accepted exactly when it follows the JSON number grammar, and then reads
// as the double strtod makes of it in the "C" locale. Every finite double
// met (the one read, and the one whose bits are the input's first eight
// bytes) is written as a text of that grammar that strtod and the parser
// both read back to the same bits. The process runs under a locale whose
// decimal separator is a comma, which neither side may heed.
#include <clocale>
#include <locale.h>

#include "fuzz_support.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool follows_number_grammar(const std::string &s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && is_digit(s[i])) i++;
    return i > start;
  };
  if (i < n && s[i] == '-') i++;
  if (i < n && s[i] == '0') {
    i++;
  } else if (!(i < n && s[i] >= '1' && s[i] <= '9' && digits())) {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == n;
}

locale_t c_locale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

double strtod_c(const std::string &s) { return strtod_l(s.c_str(), nullptr, c_locale()); }

std::string bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx (%s)", static_cast<unsigned long long>(bits), fuzz_number_text(d).c_str());
  return buf;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The number `text` holds: its root, or with `elements` set the first
// element of a root array of that many elements. False when the text is
// invalid or holds no such number.
bool read_number(const std::string &text, double *out, size_t elements = 0) {
  FuzzDoc doc(tovrel_parse(text.data(), text.size()));
  if (!doc || !doc->is_valid) return false;
  tovrel_val_t v = doc->root;
  if (elements) {
    if (tovrel_get_type(v) != TOVREL_ARRAY || tovrel_size(v) != elements) return false;
    v = tovrel_get_index(v, 0);
  }
  if (tovrel_get_type(v) != TOVREL_NUMBER) return false;
  *out = tovrel_num(v);
  return true;
}

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string &s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_json_whitespace(s[begin])) begin++;
  while (end > begin && is_json_whitespace(s[end - 1])) end--;
  return s.substr(begin, end - begin);
}

void expect_read_as_grammar_says(const std::string &text, const std::string &number, size_t elements) {
  const bool grammatical = follows_number_grammar(number);
  double value = 0;
  const bool read = read_number(text, &value, elements);
  if (read != grammatical) {
    fuzz_fault("a number is read exactly when it follows the grammar: " + fuzz_quote_bytes(text),
               grammatical ? "read" : "refused", read ? "read as " + bits_of(value) : "refused");
  }
  if (read && !same_bits(value, strtod_c(number))) {
    fuzz_fault("the parser reads " + fuzz_quote_bytes(text) + " as strtod does", bits_of(strtod_c(number)),
               bits_of(value));
  }
}

// Alone (whitespace around it allowed), then before a ']' and before a ','
// inside an array, where other bytes end the token, and after enough text
// that the walk reads the token from the bytes before its end, with and
// without whitespace there. Texts with bytes that would change the array
// itself are read alone only.
void check_reading(const std::string &text) {
  const std::string number = trimmed(text);
  expect_read_as_grammar_says(text, number, 0);
  if (number.find_first_of("[]{},:\" \t\n\r") != std::string::npos) return;
  expect_read_as_grammar_says("[" + number + "]", number, 1);
  expect_read_as_grammar_says("[" + number + ",0]", number, 2);
  const std::string indent = "[\n" + std::string(32, ' ');
  expect_read_as_grammar_says(indent + number + "\n  ]", number, 1);
  expect_read_as_grammar_says(indent + number + ",0]", number, 2);
}

// Writes `d` through a document made from its 17-digit text, reads it back.
void check_writing(double d) {
  if (!std::isfinite(d)) return;
  char digits[40];
  const auto end = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::general, 17).ptr;
  const std::string source = "[" + std::string(digits, end) + "]";
  FuzzDoc doc(tovrel_parse(source.data(), source.size()));
  if (!doc->is_valid) fuzz_fault("a 17-digit text parses: " + source, "valid", tovrel_error_string(doc->error));
  const double read = tovrel_num(tovrel_get_index(doc->root, 0));
  if (!same_bits(read, d)) fuzz_fault("the parser reads " + source + " exactly", bits_of(d), bits_of(read));
  char *text = tovrel_stringify_val(tovrel_get_index(doc->root, 0));
  if (!text) fuzz_fault("tovrel_stringify_val writes " + bits_of(d), "a text", "NULL");
  const std::string written(text);
  std::free(text);
  if (!follows_number_grammar(written)) {
    fuzz_fault("the text written for " + bits_of(d) + " is a JSON number", "a JSON number", written);
  }
  if (!same_bits(strtod_c(written), d)) {
    fuzz_fault("strtod reads the text written for " + bits_of(d) + " (" + written + ") back", bits_of(d),
               bits_of(strtod_c(written)));
  }
  double reparsed = 0;
  if (!read_number(written, &reparsed) || !same_bits(reparsed, d)) {
    fuzz_fault("the parser reads the text written for " + bits_of(d) + " (" + written + ") back", bits_of(d),
               bits_of(reparsed));
  }
}

void use_comma_locale() {
  static const bool done = [] {
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  use_comma_locale();
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_reading(text);
  double value = 0;
  if (read_number(text, &value)) check_writing(value);
  if (size >= sizeof(double)) {
    double from_bits;
    std::memcpy(&from_bits, data, sizeof from_bits);
    check_writing(from_bits);
  }
  return 0;
}
