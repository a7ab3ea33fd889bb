// String decoding: escapes, UTF-8 validation, in-place strings, and which
// error a string with two faults reports.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <vector>

#include "test_support.h"
#include "utf8_automaton.h"
#include "stage2/strings.h"
#include "stage2/numbers.h"
#include "stage2/tree_sink.h"
#include "parse/parse.h"
#include "read/access.h"
#include "read/pointer.h"

namespace {

struct Parsed {
  tovrel_error_t error;
  std::string value;
  bool in_place = false;
};

// Decodes `content` as the string routine sees it: a quote, the content, a
// quote. Control bytes never reach this routine through a parse when their
// 32-byte window also holds a backslash (stage 1 refuses such windows), so
// the routine is driven directly here; valid contents are also parsed whole.
Parsed parse_string(const std::string &content) {
  ExactBuffer quoted("\"" + content + "\"");
  tovrel_doc_t *doc = tovrel_doc_new();
  uint32_t open[TOVREL_MAX_DEPTH];
  tovrel_tree_sink sink(doc, open);
  tovrel_string_bytes str{};
  Parsed p{TOVREL_SUCCESS, {}};
  p.error = tovrel_read_string(sink, quoted.data() + 1, (uint32_t)content.size(),
                               quoted.data() + quoted.size(), &str);
  if (p.error != TOVREL_SUCCESS) {
    tovrel_doc_free(doc);
    return p;
  }
  p.value.assign(str.bytes, str.len);
  p.in_place = str.bytes == quoted.data() + 1;
  if (!p.in_place) {
    EXPECT_EQ(str.bytes[str.len], '\0');
  }
  tovrel_doc_free(doc);

  std::string text = "[\"" + content + "\"]";
  ExactBuffer buf(text);
  tovrel_doc_t *parsed = tovrel_parse(buf.data(), buf.size());
  EXPECT_TRUE(parsed->is_valid) << content;
  if (parsed->is_valid) {
    tovrel_val_t v = tovrel_get_index(parsed->root, 0);
    EXPECT_EQ(std::string(tovrel_str(v), tovrel_str_len(v)), p.value);
  }
  tovrel_doc_free(parsed);
  return p;
}

// A plain reference decoder: the same escapes, byte by byte. On a fault,
// `error` (when given) says which: a control byte or a bad escape, the
// first from the left.
bool reference_decode(const std::string &s, std::string &out, tovrel_error_t *error = nullptr) {
  if (error) *error = TOVREL_ERROR_INVALID_ESCAPE;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c != '\\') {
      if (c < 0x20) {
        if (error) *error = TOVREL_ERROR_INVALID_CONTROL_CHAR;
        return false;
      }
      out += (char)c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex = [&](size_t at, uint32_t &v) {
          if (at + 4 > s.size()) return false;
          char *end;
          std::string digits = s.substr(at, 4);
          if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
          v = (uint32_t)std::strtoul(digits.c_str(), &end, 16);
          return true;
        };
        uint32_t cp;
        if (!hex(i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' || !hex(i + 3, lo) || lo < 0xDC00 ||
              lo > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        char buf[4];
        out.append(buf, tovrel_encode_utf8(cp, buf));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The automaton over every byte: the reference the block check must agree with.
bool tovrel_utf8_validate_bytewise(const unsigned char *p, size_t len) {
  uint32_t state = TOVREL_UTF8_ACCEPT, codep = 0;
  for (size_t i = 0; i < len; i++) {
    if (tovrel_utf8_decode(&state, &codep, p[i]) == TOVREL_UTF8_REJECT) return false;
  }
  return state == TOVREL_UTF8_ACCEPT;
}

}  // namespace

TEST(Strings, DecodingCases) {
  struct Case {
    std::string content, expected;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\\u0000b", std::string("a\0b", 3)},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\/\\\\\\\"\\b\\f\\n\\r\\t", "/\\\"\b\f\n\r\t"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"},
  };
  for (const Case &c : cases) {
    Parsed p = parse_string(c.content);
    EXPECT_EQ(p.error, TOVREL_SUCCESS) << c.content;
    EXPECT_EQ(p.value, c.expected) << c.content;
    EXPECT_EQ(p.in_place, c.content.find('\\') == std::string::npos) << c.content;
  }
}

TEST(Strings, InPlaceStringIsFollowedByItsQuote) {
  const char text[] = "[\"abc\",\"\"]";
  tovrel_doc_t *doc = tovrel_parse(text, sizeof text - 1);
  tovrel_val_t abc = tovrel_get_index(doc->root, 0);
  EXPECT_EQ(tovrel_str(abc), text + 2);
  EXPECT_EQ(tovrel_str(abc)[3], '"');
  tovrel_val_t empty = tovrel_get_index(doc->root, 1);
  EXPECT_EQ(tovrel_str_len(empty), 0u);
  EXPECT_EQ(*tovrel_str(empty), '"');
  tovrel_doc_free(doc);
}

TEST(Strings, ErrorCases) {
  struct Case {
    std::string content;
    tovrel_error_t error;
  } cases[] = {
      {"\\uD83D", TOVREL_ERROR_INVALID_ESCAPE},        {"\\uD83Dx", TOVREL_ERROR_INVALID_ESCAPE},
      {"\\uD83D\\u0041", TOVREL_ERROR_INVALID_ESCAPE}, {"\\uDE00", TOVREL_ERROR_INVALID_ESCAPE},
      {"\\u12", TOVREL_ERROR_INVALID_ESCAPE},          {"\\u12G4", TOVREL_ERROR_INVALID_ESCAPE},
      {"\\x", TOVREL_ERROR_INVALID_ESCAPE},            {"\\'", TOVREL_ERROR_INVALID_ESCAPE},
      {"\\\xC3\xA9", TOVREL_ERROR_INVALID_ESCAPE},     {"a\tb", TOVREL_ERROR_INVALID_CONTROL_CHAR},
      {"a\nb", TOVREL_ERROR_INVALID_CONTROL_CHAR},     {"\xC0\x80", TOVREL_ERROR_INVALID_UTF8},
      {"\xED\xA0\x80", TOVREL_ERROR_INVALID_UTF8},     {"\xF4\x90\x80\x80", TOVREL_ERROR_INVALID_UTF8},
      {"\x80", TOVREL_ERROR_INVALID_UTF8},             {"\xE2\x82", TOVREL_ERROR_INVALID_UTF8},
      {"\xFF", TOVREL_ERROR_INVALID_UTF8},             {"\\n\x01", TOVREL_ERROR_INVALID_CONTROL_CHAR},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_string(c.content).error, c.error) << c.content;
  }
}

TEST(Strings, ParseReportsStringErrorsAtTheOpeningQuote) {
  // The string sits in a full window without a backslash, so stage 1 lets
  // the tab through and the string routine reports it.
  std::string text = "[1, \"a\tb\"]" + std::string(40, ' ');
  tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
  EXPECT_EQ(doc->error, TOVREL_ERROR_INVALID_CONTROL_CHAR);
  EXPECT_EQ(doc->error_offset, 4u);
  tovrel_doc_free(doc);
  // In the last, partial window stage 1 itself refuses it.
  doc = tovrel_parse("[\"a\tb\"]", 8);
  EXPECT_EQ(doc->error, TOVREL_ERROR_UNEXPECTED_TOKEN);
  EXPECT_EQ(doc->error_offset, 8u);
  tovrel_doc_free(doc);
  std::string utf8 = "{\"k\": \"\xC0\x80\"}";
  doc = tovrel_parse(utf8.data(), utf8.size());
  EXPECT_EQ(doc->error, TOVREL_ERROR_INVALID_UTF8);
  EXPECT_EQ(doc->error_offset, 6u);
  tovrel_doc_free(doc);
}

TEST(Strings, ErrorPrecedence) {
  // The first unit with a backslash also holds a control byte: reported at once.
  std::string first(40, 'a');
  first[3] = '\\';
  first[4] = 'n';
  first[10] = '\x01';
  first[35] = '\xFF';
  EXPECT_EQ(parse_string(first).error, TOVREL_ERROR_INVALID_CONTROL_CHAR);
  // The control byte sits in a later unit: UTF-8 is checked before decoding finds it.
  std::string later(64, 'a');
  later[3] = '\\';
  later[4] = 'n';
  later[40] = '\x01';
  later[50] = '\xFF';
  EXPECT_EQ(parse_string(later).error, TOVREL_ERROR_INVALID_UTF8);
  later[50] = 'z';
  EXPECT_EQ(parse_string(later).error, TOVREL_ERROR_INVALID_CONTROL_CHAR);
}

TEST(Strings, LengthLimit) {
  std::string max(16777215, 'x');
  Parsed ok = parse_string(max);
  EXPECT_EQ(ok.error, TOVREL_SUCCESS);
  EXPECT_EQ(ok.value.size(), 16777215u);
  EXPECT_EQ(parse_string(max + "x").error, TOVREL_ERROR_TOO_LARGE);
}

TEST(Strings, KeysDecodeLikeValues) {
  const char text[] = "{\"a\\u0062\":1,\"cd\":2}";
  tovrel_doc_t *doc = tovrel_parse(text, sizeof text - 1);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_EQ(tovrel_num(tovrel_get(doc->root, "ab")), 1.0);
  EXPECT_EQ(doc->nodes[3].val.str, text + 14);  // the plain key stays in place
  tovrel_doc_free(doc);
}

// Pre-scan flags as a plain reading of the unit rule, to check the vector code.
TEST(Strings, PrescanMatchesUnitRule) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', '\\', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff', '"'};
  for (int round = 0; round < 20000; round++) {
    size_t len = rng() % 100;
    std::string s;
    for (size_t i = 0; i < len; i++) s += (rng() % 8 == 0) ? alphabet[rng() % 10] : 'q';
    auto special = [](unsigned char c) { return c == '\\' || c < 0x20; };
    // Units: 32-byte blocks, then 8-byte words, then single bytes.
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0;
    for (; i + 32 <= len; i += 32) units.push_back({i, 32});
    for (; i + 8 <= len; i += 8) units.push_back({i, 8});
    for (; i < len; i++) units.push_back({i, 1});
    tovrel_string_flags want{false, false, false};
    for (unsigned char c : s) {
      if (c >= 0x80) want.has_non_ascii = true;
      if (special(c)) want.has_escape = true;
    }
    for (auto [start, n] : units) {
      bool any = false, control = false;
      for (size_t k = start; k < start + n; k++) {
        any |= special(s[k]);
        control |= (unsigned char)s[k] < 0x20;
      }
      if (any) {
        want.has_control = control;
        break;
      }
    }
    // Read exactly to the content's end, and with readable bytes after it
    // that would change every flag if they were counted.
    ExactBuffer exact(s);
    ExactBuffer padded(s + std::string(40, '\\') + "\x01\xff");
    for (const ExactBuffer *buf : {&exact, &padded}) {
      const auto *bytes = reinterpret_cast<const unsigned char *>(buf->data());
      tovrel_string_flags got = tovrel_prescan_string(bytes, (uint32_t)len, bytes + buf->size());
      ASSERT_EQ(got.has_non_ascii, want.has_non_ascii) << round;
      ASSERT_EQ(got.has_escape, want.has_escape) << round;
      ASSERT_EQ(got.has_control, want.has_control) << round;
    }
  }
}

TEST(Strings, DifferentialAgainstReferenceDecoder) {
  std::mt19937 rng(99);
  const char *pieces[] = {"a",      "xyz",          "\\n",    "\\\\",   "\\\"",  "\\/",  "\\u0041", "\\u00e9",
                          "\\u20ac", "\\uD83D\\uDE00", "\\uDBFF\\uDFFF", "\\u0000", "\xC3\xA9", "\xE6\x97\xA5",
                          "\xF0\x9F\x98\x80", "\\q", "\\uD800", "\\u12", "\x01", "        "};
  for (int round = 0; round < 20000; round++) {
    std::string s;
    size_t pieces_count = rng() % 30;
    for (size_t k = 0; k < pieces_count; k++) {
      // Mostly valid pieces; the last four are faults.
      size_t n = std::size(pieces);
      s += pieces[rng() % 50 == 0 ? n - 1 - rng() % 4 : rng() % (n - 4)];
    }
    std::string expected;
    bool ok = reference_decode(s, expected);
    Parsed p = parse_string(s);
    ASSERT_EQ(p.error == TOVREL_SUCCESS, ok) << s;
    if (ok) {
      ASSERT_EQ(p.value, expected) << s;
    }
  }
}

// Every byte in place of each hexadecimal digit of a \u escape and of a
// surrogate pair's second half: digits, letters of both cases, the bytes
// next to them and everything else.
TEST(Strings, EveryByteInAUnicodeEscapeMatchesTheReference) {
  const std::string bases[] = {"x\\u00e9y", "\\uD83D\\uDE00"};
  for (const std::string &base : bases) {
    for (size_t at = 0; at < base.size(); at++) {
      if (!std::isxdigit(static_cast<unsigned char>(base[at]))) continue;
      for (int b = 0; b < 256; b++) {
        if (b == '"') continue;  // it would end the string
        std::string s = base;
        s[at] = static_cast<char>(b);
        std::string expected;
        const bool ok = reference_decode(s, expected);
        Parsed p = parse_string(s);
        ASSERT_EQ(p.error == TOVREL_SUCCESS, ok) << s;
        if (ok) {
          ASSERT_EQ(p.value, expected) << s;
        }
      }
    }
  }
}

namespace {

// Hands out storage of exactly the size asked for, each block its own heap
// allocation, so that the sanitizers see any store past it.
struct ExactStorageSink {
  std::vector<std::unique_ptr<char[]>> blocks;
  char *string_buffer(size_t size) {
    blocks.push_back(std::make_unique<char[]>(size));
    return blocks.back().get();
  }
};

}  // namespace

// Strings dense with escapes, runs of every length between them, decoded
// into storage of exactly the size the walk asks for, the input ending
// right after the string or going on: the decoder takes a block's escapes
// from one mask and copies whole blocks after each, so this checks the
// bytes, the first fault's code and (under the sanitizers) every store.
TEST(Strings, DenseEscapesMatchTheReference) {
  std::mt19937 rng(7);
  const char *pieces[] = {"\\/", "\\n", "\\\"", "\\u00e9", "\\uD83D\\uDE00", "a", "bc", "http:",
                          "0123456789abcdefghijklmnopqrstuv", "\xE6\x97\xA5", "\\q", "\x01", "\\u12", "\\uDC00"};
  const size_t faults = 4;  // the last pieces
  for (int round = 0; round < 20000; round++) {
    std::string content;
    const size_t count = rng() % 40;
    for (size_t k = 0; k < count; k++) {
      const size_t n = std::size(pieces);
      content += pieces[rng() % 60 == 0 ? n - 1 - rng() % faults : rng() % (n - faults)];
    }
    tovrel_error_t expected_error;
    std::string expected;
    const bool valid = reference_decode(content, expected, &expected_error);
    ExactBuffer input(content + (round % 2 ? std::string(40, '\\') : std::string()));
    auto storage = std::make_unique<char[]>(content.size() + 1);
    tovrel_error_t error = TOVREL_SUCCESS;
    const char *end = tovrel_decode_string(input.data(), input.data() + content.size(), input.data() + input.size(),
                                           storage.get(), &error);
    ASSERT_EQ(end != nullptr, valid) << content;
    if (valid) {
      ASSERT_EQ(std::string(storage.get(), static_cast<size_t>(end - storage.get())), expected) << content;
    } else {
      ASSERT_EQ(error, expected_error) << content;
    }
  }
}

// One escape at every place of the last 40 bytes of strings from 0 to over
// 100 bytes, with the input ending right after the closing quote or going
// on with backslashes and control bytes that must not count: the bytes after
// the last escape are checked by one load at either end and copied without
// a store past the decoded bytes.
TEST(Strings, EscapesNearTheEndOfStrings) {
  for (const char *escape : {"\\n", "\\u00e9", "\\uD83D\\uDE00", "\\q", "\x01"}) {
    for (size_t before = 0; before <= 70; before++) {
      for (size_t after = 0; after <= 40; after++) {
        for (const char *lead : {"", "\\t"}) {
          const std::string content = lead + std::string(before, 'x') + escape + std::string(after, 'y');
          std::string expected;
          const bool valid = reference_decode(content, expected);
          for (const std::string &rest : {std::string(), std::string(20, '\\') + std::string(20, '\x01')}) {
            ExactBuffer input("\"" + content + "\"" + rest);
            ExactStorageSink sink;
            tovrel_string_bytes str{};
            const tovrel_error_t err = tovrel_read_string(sink, input.data() + 1, static_cast<uint32_t>(content.size()),
                                                          input.data() + input.size(), &str);
            ASSERT_EQ(err == TOVREL_SUCCESS, valid) << content;
            if (valid) {
              ASSERT_EQ(std::string(str.bytes, str.len), expected) << content;
            }
          }
        }
      }
    }
  }
}

TEST(Strings, Utf8AutomatonAgreesWithRules) {
  // Every one- and two-byte sequence, and three- and four-byte sequences
  // with sampled continuation bytes, against a direct reading of RFC 3629.
  auto well_formed = [](const std::vector<unsigned char> &b) {
    size_t i = 0;
    while (i < b.size()) {
      unsigned char c = b[i];
      size_t n;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c < 0x80) { i++; continue; }
      if (c >= 0xC2 && c <= 0xDF) n = 1;
      else if (c == 0xE0) { n = 2; lo = 0xA0; }
      else if (c == 0xED) { n = 2; hi = 0x9F; }
      else if (c >= 0xE1 && c <= 0xEF) n = 2;
      else if (c == 0xF0) { n = 3; lo = 0x90; }
      else if (c >= 0xF1 && c <= 0xF3) n = 3;
      else if (c == 0xF4) { n = 3; hi = 0x8F; }
      else return false;
      if (i + n >= b.size()) return false;  // cut short
      if (b[i + 1] < lo || b[i + 1] > hi) return false;
      for (size_t k = 2; k <= n; k++) {
        if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
      }
      i += n + 1;
    }
    return true;
  };
  const unsigned char probes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (unsigned a = 0; a < 256; a++) {
    for (unsigned b = 0; b < 256; b++) {
      std::vector<unsigned char> seq = {(unsigned char)a, (unsigned char)b};
      ASSERT_EQ(tovrel_utf8_validate_bytewise(seq.data(), seq.size()), well_formed(seq)) << a << " " << b;
      ASSERT_EQ(tovrel_utf8_validate(seq.data(), seq.size()), well_formed(seq)) << a << " " << b;
      for (unsigned char c : probes) {
        std::vector<unsigned char> three = {(unsigned char)a, (unsigned char)b, c};
        ASSERT_EQ(tovrel_utf8_validate_bytewise(three.data(), 3), well_formed(three)) << a << " " << b << " " << (int)c;
        std::vector<unsigned char> four = {(unsigned char)a, (unsigned char)b, c, 0x80};
        ASSERT_EQ(tovrel_utf8_validate_bytewise(four.data(), 4), well_formed(four)) << a << " " << b << " " << (int)c;
        ASSERT_EQ(tovrel_utf8_validate(four.data(), 4), well_formed(four)) << a << " " << b << " " << (int)c;
      }
    }
  }
}

TEST(Strings, BlockValidatorAgreesWithAutomaton) {
  std::mt19937 rng(2024);
  const char *pieces[] = {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
                          "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80", "\xC2\x80"};
  const unsigned char faults[] = {0x80, 0xBF, 0xC0, 0xC1, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x90};
  for (int round = 0; round < 200000; round++) {
    std::string s;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; k++) s += pieces[rng() % std::size(pieces)];
    if (!s.empty() && rng() % 2) s[rng() % s.size()] = (char)faults[rng() % std::size(faults)];
    if (!s.empty() && rng() % 4 == 0) s.resize(rng() % s.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.data());
    ASSERT_EQ(tovrel_utf8_validate(bytes, s.size()), tovrel_utf8_validate_bytewise(bytes, s.size())) << round;
  }
}
