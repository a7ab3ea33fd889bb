// The fast indexer's verdict: it must build the reference tape for every
// input it takes, and take exactly the inputs where its facts hold (UTF-8
// well-formed, no control byte in a string nor one outside that is no
// whitespace, no backslash outside a string, strings closed, some token).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../stage2/utf8_automaton.h"
#include "stage1_reference.h"
#include "test_support.h"
#include "stage1/fast_indexer.h"

namespace {

bool reference_utf8_valid(const std::string &s) {
  uint32_t state = TOVREL_UTF8_ACCEPT, codep = 0;
  for (unsigned char c : s) {
    if (tovrel_utf8_decode(&state, &codep, c) == TOVREL_UTF8_REJECT) return false;
  }
  return state == TOVREL_UTF8_ACCEPT;
}

struct ExpectedFacts {
  bool holds;
  bool has_backslash;
};

// The facts walked byte by byte.
ExpectedFacts reference_facts(const std::string &s) {
  bool in_string = false, escaped = false, token = false, clean = true;
  for (unsigned char c : s) {
    if (in_string) {
      if (c < 0x20) clean = false;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else {
      if (c == '\\' || (c < 0x20 && !reference_is_ws(c))) clean = false;
      if (c == '"') in_string = true;
      if (!reference_is_ws(c)) token = true;
    }
  }
  return {clean && !in_string && token && reference_utf8_valid(s), s.find('\\') != std::string::npos};
}

struct FastResult {
  tovrel_fast_stage1_result verdict;
  bool has_backslash;
  std::vector<uint32_t> tape;
};

// A small first capacity makes the near-capacity path run too; a roomy one
// keeps every block on the main loop, where plain blocks are passed over.
// Either instance of the block loop is run on any text (each is otherwise
// taken for texts of one size only), so the long texts' loop, two blocks a
// turn, meets every case too.
template <tovrel_text_size Size, tovrel_tape_marks Marks = tovrel_tape_marks::none>
FastResult fast_index(const std::string &s, size_t first_capacity = 4, GuardSide guard = GuardSide::after) {
  GuardedBuffer guarded(s, guard);
  tovrel_tape_t tape{};
  EXPECT_TRUE(tovrel_tape_init(&tape, first_capacity, nullptr));
  FastResult r{};
  r.verdict = tovrel_stage1_fast_blocks<Marks, Size>(guarded.data(), s.size(), &tape, &r.has_backslash);
  r.tape.assign(tape.indices, tape.indices + tape.count);
  tovrel_tape_free(&tape);
  return r;
}

// The tape `tape` of `s` with the closing quote of every string whose
// content holds a backslash marked (quote entries alternate between
// opening and closing ones).
std::vector<uint32_t> reference_marks(const std::string &s, std::vector<uint32_t> tape) {
  bool opening = true;
  uint32_t open = 0;
  for (uint32_t &entry : tape) {
    if (s[entry] != '"') continue;
    if (!opening && s.find('\\', open) < entry) entry |= tovrel_escaped_string_bit;
    open = entry;
    opening = !opening;
  }
  return tape;
}

// Takes the input exactly when the facts hold, and then gives the reference
// tape, and with marks asked for the same tape with them.
template <tovrel_text_size Size>
void expect_fast_verdict_of(const std::string &s) {
  const ExpectedFacts facts = reference_facts(s);
  const FastResult fast = fast_index<Size>(s);
  const FastResult marked = fast_index<Size, tovrel_tape_marks::escaped_strings>(s);
  const FastResult roomy = fast_index<Size>(s, s.size() + 64);
  const FastResult roomy_marked = fast_index<Size, tovrel_tape_marks::escaped_strings>(s, s.size() + 64);
  ASSERT_NE(fast.verdict, TOVREL_FAST_PUSH_FAILED);
  ASSERT_EQ(fast.verdict == TOVREL_FAST_TAPE, facts.holds) << testing::PrintToString(s);
  ASSERT_EQ(marked.verdict, fast.verdict) << testing::PrintToString(s);
  ASSERT_EQ(roomy.verdict, fast.verdict) << testing::PrintToString(s);
  ASSERT_EQ(roomy_marked.verdict, fast.verdict) << testing::PrintToString(s);
  if (!facts.holds) return;
  const ScanResult reference = reference_scan(s);
  ASSERT_TRUE(reference.ok) << testing::PrintToString(s);
  ASSERT_EQ(fast.tape, reference.tape) << testing::PrintToString(s);
  ASSERT_EQ(fast.has_backslash, facts.has_backslash) << testing::PrintToString(s);
  ASSERT_EQ(marked.tape, reference_marks(s, reference.tape)) << testing::PrintToString(s);
  ASSERT_EQ(roomy.tape, reference.tape) << testing::PrintToString(s);
  ASSERT_EQ(roomy.has_backslash, facts.has_backslash) << testing::PrintToString(s);
  ASSERT_EQ(roomy_marked.tape, marked.tape) << testing::PrintToString(s);
}

void expect_fast_verdict(const std::string &s) {
  expect_fast_verdict_of<tovrel_text_size::short_text>(s);
  expect_fast_verdict_of<tovrel_text_size::long_text>(s);
}

// Bytes on both sides of every boundary the UTF-8 rules draw.
const unsigned char utf8_edge_bytes[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                         0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

std::string bytes_of(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A string whose content ends with `seq` at byte `at` of the input, so
// that the sequence meets the 32- and 64-byte edges, then a closing quote
// and whole blocks after it, or the end of the input right after the quote.
std::vector<std::string> placements(const std::string &seq) {
  std::vector<std::string> texts;
  for (size_t at : {1, 29, 30, 31, 32, 61, 62, 63, 64, 65, 95, 125, 126, 127}) {
    if (at < 1 + seq.size()) continue;
    const std::string head = "\"" + std::string(at - seq.size() - 1, 'a') + seq + "\"";
    texts.push_back(head);
    texts.push_back(head + std::string(130, ' '));
  }
  return texts;
}

}  // namespace

TEST(FastIndexer, Utf8SequencesOfUpToThreeEdgeBytesAtBlockEdges) {
  for (unsigned char a : utf8_edge_bytes) {
    for (const std::string &t : placements(bytes_of({a}))) expect_fast_verdict(t);
    for (unsigned char b : utf8_edge_bytes) {
      for (const std::string &t : placements(bytes_of({a, b}))) expect_fast_verdict(t);
      for (unsigned char c : utf8_edge_bytes) expect_fast_verdict("\"" + bytes_of({a, b, c}) + "\"");
      for (unsigned char c : utf8_edge_bytes) {
        expect_fast_verdict("\"" + std::string(61, 'a') + bytes_of({a, b, c}) + "\"" + std::string(64, ' '));
      }
    }
  }
}

TEST(FastIndexer, Utf8FourByteSequences) {
  for (unsigned char a : {0xF0, 0xF1, 0xF3, 0xF4, 0xF5}) {
    for (unsigned char b : utf8_edge_bytes) {
      for (unsigned char c : utf8_edge_bytes) {
        for (unsigned char d : utf8_edge_bytes) {
          expect_fast_verdict("\"" + std::string(62, 'a') + bytes_of({a, b, c, d}) + "\" ");
        }
      }
    }
  }
}

// One case of every kind of malformed UTF-8, and its well-formed neighbour,
// across every edge and as the last bytes of the input, where a sequence
// left open is seen only at the end (input lengths 64 and 128 included).
TEST(FastIndexer, EveryUtf8FaultKindAcrossEdgesAndAtTheEnd) {
  const std::string cases[] = {
      bytes_of({0xC3, 0xA9}),             bytes_of({0xC3}),             // two bytes, cut
      bytes_of({0xE2, 0x82, 0xAC}),       bytes_of({0xE2, 0x82}),       // three bytes, cut
      bytes_of({0xF0, 0x9F, 0x98, 0x80}), bytes_of({0xF0, 0x9F, 0x98}),  // four bytes, cut
      bytes_of({0x80}),                   bytes_of({0xC3, 0xA9, 0xA9}),  // stray continuation bytes
      bytes_of({0xF0, 0x9F, 0x98, 0x80, 0x80}),                          // five bytes
      bytes_of({0xC0, 0xAF}),             bytes_of({0xC1, 0xBF}),        // overlong two-byte forms
      bytes_of({0xE0, 0x9F, 0xBF}),       bytes_of({0xE0, 0xA0, 0x80}),  // overlong three-byte form, and the first valid
      bytes_of({0xF0, 0x8F, 0xBF, 0xBF}), bytes_of({0xF0, 0x90, 0x80, 0x80}),  // overlong four-byte form, first valid
      bytes_of({0xED, 0xA0, 0x80}),       bytes_of({0xED, 0x9F, 0xBF}),  // surrogate, and the last code point below
      bytes_of({0xF4, 0x90, 0x80, 0x80}), bytes_of({0xF4, 0x8F, 0xBF, 0xBF}),  // past U+10FFFF, and U+10FFFF
      bytes_of({0xF5, 0x80, 0x80, 0x80}), bytes_of({0xFF}),              // bytes never valid
      bytes_of({0xC3, 0xC3, 0xA9}),       bytes_of({0xE2, 0x41, 0x82}),  // a lead where a continuation belongs
  };
  for (const std::string &seq : cases) {
    for (const std::string &t : placements(seq)) expect_fast_verdict(t);
    for (size_t length : {size_t{1} + seq.size(), size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128}}) {
      // Outside a string the bytes are a bare run, which the tape allows.
      expect_fast_verdict(std::string(length - seq.size(), ' ') + seq);
    }
  }
}

// Every byte below 0x20 (and DEL) in a string, after one, and between
// tokens, and backslashes inside and outside strings.
TEST(FastIndexer, ControlBytesAndBackslashes) {
  for (unsigned c = 0; c <= 0x20; c++) {
    const std::string b(1, static_cast<char>(c));
    for (size_t pad : {0, 30, 62, 63, 64}) {
      const std::string p(pad, ' ');
      expect_fast_verdict(p + "[\"a" + b + "\",1]" + std::string(70, ' '));
      expect_fast_verdict(p + "[1," + b + "2]");
      expect_fast_verdict(p + "{\"a\":1}" + b);
    }
  }
  for (const char *t : {"\"\\\\\"", "\"\\\"\"", "[\"\\", "\\[1]", "[1]\\", "\"a\"\\\"b\"", "\"\\u00e9\"\x7f"}) {
    for (size_t pad : {0, 31, 62, 63, 64}) expect_fast_verdict(std::string(pad, ' ') + t + std::string(70, ' '));
  }
}

// A backslash (or a run of them, or an escaped quote) at every place
// around a block edge, its string closing on either side of it, the next
// string right after or much later: each mark lands on its own string's
// closing quote, also when the string crosses one or more edges.
TEST(FastIndexer, EscapedStringsAreMarkedAcrossBlockEdges) {
  for (const char *escape : {"\\n", "\\\\", "\\\"", "\\u00e9"}) {
    for (size_t at = 50; at < 80; at++) {
      for (size_t after : {0, 1, 2, 7, 8, 63, 64, 65, 130}) {
        const std::string string = "\"" + std::string(at - 1, 'a') + escape + std::string(after, 'b') + "\"";
        for (const char *next : {"\"c\"", ",\"c\"", ", \"\"", "]"}) {
          expect_fast_verdict("[" + string + next + std::string(70, ' '));
          expect_fast_verdict(std::string(64, ' ') + "[" + string + next);
        }
      }
    }
  }
}

// Strings that span whole blocks of plain ASCII, which the indexer passes
// over without classifying them, with one other piece placed at every byte
// around the blocks' edges: the block it lands in, and any whose start a
// backslash or an unfinished UTF-8 sequence reaches into, is indexed in
// full, and a fault there is still found.
TEST(FastIndexer, LongStringsAroundPlainBlocks) {
  const char *pieces[] = {"\\n", "\\\\", "\\\"", "\\u00e9", "\"", "\x01", "\x1f", "\x7f",
                          "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xa9", "\xe2\x82"};
  for (const char *piece : pieces) {
    for (size_t at : {1, 2, 60, 61, 62, 63, 64, 65, 66, 124, 125, 126, 127, 128, 129, 190}) {
      for (size_t length : {at + 8, size_t{191}, size_t{192}, size_t{300}}) {
        std::string text = "\"" + std::string(length, 'a') + "\"";
        text.replace(at, strlen(piece), piece);
        expect_fast_verdict(text);
        expect_fast_verdict("[" + text + ",\"" + std::string(130, 'b') + "\"]");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The last, partial block is loaded from inside the text only: texts of
// every length up to four blocks, right before a protected page and right
// after one, end in a token, a string, an escape or a fault, so that each
// byte of the last block decides something at some length.
TEST(FastIndexer, LastBlockReadsNothingOutsideTheText) {
  const std::string pattern = "[12,\"ab\\\"c\",{\"k\":true},\"\xc3\xa9\"]\t";
  const char *endings[] = {"7", "]", "\"\xe2\x82\xac\"", "\"", "\\\"\"", " ", "\x01", "\xc3", "\xf0\x9f\x98"};
  for (size_t length = 1; length <= 256; length++) {
    for (const std::string ending : endings) {
      if (ending.size() > length) continue;
      std::string text;
      while (text.size() < length - ending.size()) text += pattern;
      text.resize(length - ending.size());
      text += ending;
      expect_fast_verdict(text);
      const FastResult after = fast_index<tovrel_text_size::short_text>(text, length + 64);
      const FastResult before = fast_index<tovrel_text_size::short_text>(text, length + 64, GuardSide::before);
      const FastResult before_long = fast_index<tovrel_text_size::long_text>(text, length + 64, GuardSide::before);
      ASSERT_EQ(before.verdict, after.verdict) << testing::PrintToString(text);
      ASSERT_EQ(before.tape, after.tape) << testing::PrintToString(text);
      ASSERT_EQ(before_long.verdict, after.verdict) << testing::PrintToString(text);
      ASSERT_EQ(before_long.tape, after.tape) << testing::PrintToString(text);
    }
  }
}

// Random texts of JSON-ish pieces, UTF-8 ones among them, around block edges.
TEST(FastIndexer, RandomTextsAgreeWithTheFacts) {
  const char *pieces[] = {"\"",  "\\",   "\\\\", "\\\"", "{",        "}",           "[",
                          "]",   ":",    ",",    " ",    "\n",       "\t",          "\r",
                          "1",   "true", "ab",   "\x01", "\x1f",     "\x7f",        "\xc3\xa9",
                          "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xa9",     "\xed\xa0\x80", "\"k\":"};
  std::mt19937 rng(20261215);
  for (int round = 0; round < 30000; round++) {
    size_t target = rng() % 300;
    if (round % 2) target = (rng() % 5) * 64 + rng() % 8 + 60;  // around a block edge
    std::string s;
    while (s.size() < target) s += pieces[rng() % std::size(pieces)];
    if (round % 4 == 1) s.resize(target);
    expect_fast_verdict(s);
    if (HasFatalFailure()) return;
  }
}

namespace {

// A mask of `n` set bits out of 64, at random places.
uint64_t random_mask_of(int n, std::mt19937_64 &rng) {
  uint64_t bits = 0;
  while (__builtin_popcountll(bits) < n) bits |= uint64_t{1} << (rng() % 64);
  return bits;
}

}  // namespace

// Every count of entries a block can have, from both writers (the
// trailing-zero round up to eight, the byte table beyond): the offsets of
// the set bits in order, and no store past the 64 free entries.
TEST(FastIndexer, OffsetWritersGiveEverySetBitAndStayInTheirRoom) {
  constexpr uint32_t untouched = 0xDEADBEEF;
  std::mt19937_64 rng(64);
  std::vector<uint64_t> masks = {~uint64_t{0}, uint64_t{1} << 63, 0xFF00000000000000ULL, 0x00000000000000FFULL,
                                 0x8000000000000001ULL, 0xFFFFFFFF00000000ULL, 0x8080808080808080ULL, 0x1FF};
  for (int n = 0; n <= 64; n++) {
    for (int k = 0; k < 20; k++) masks.push_back(random_mask_of(n, rng));
  }
  for (uint64_t bits : masks) {
    std::vector<uint32_t> slots(64 + 16, untouched);
    const uint32_t base = 0xFFFFFF80u;
    uint32_t *end = tovrel_write_offsets(slots.data(), base, bits);
    std::vector<uint32_t> expected;
    for (uint32_t k = 0; k < 64; k++) {
      if (bits >> k & 1) expected.push_back(base + k);
    }
    ASSERT_EQ(end - slots.data(), static_cast<ptrdiff_t>(expected.size())) << std::hex << bits;
    EXPECT_EQ(std::vector<uint32_t>(slots.data(), end), expected) << std::hex << bits;
    for (size_t i = 64; i < slots.size(); i++) ASSERT_EQ(slots[i], untouched) << std::hex << bits;
  }
}

// Blocks of 0, 1, 8, 9, 63 and 64 entries (commas among spaces) and a
// partial last block, into tapes whose room runs out at every point near
// the end: a caller's array of exactly the entries, one fewer, and up to a
// block more, with guard slots after it; and growing tapes from tiny sizes.
// Both instances of the block loop, whatever the text's length.
TEST(FastIndexer, DenseAndSparseBlocksAtTheLimitsOfTapeRoom) {
  const auto instances = {&tovrel_stage1_fast_blocks<tovrel_tape_marks::none, tovrel_text_size::short_text>,
                          &tovrel_stage1_fast_blocks<tovrel_tape_marks::none, tovrel_text_size::long_text>};
  std::mt19937_64 rng(9);
  const std::vector<std::vector<int>> layouts = {
      {64, 64, 64}, {0, 1, 8, 9, 63, 64}, {64, 63, 9, 8, 1, 0}, {9, 9, 9, 9}, {8, 64, 8, 64}, {0, 0, 64},
      {1, 64, 0, 9, 64, 64, 8}};
  for (const std::vector<int> &layout : layouts) {
    for (size_t tail : {0, 1, 33, 63}) {
      std::string text;
      for (int n : layout) {
        const uint64_t commas = random_mask_of(n, rng);
        for (int k = 0; k < 64; k++) text += (commas >> k & 1) ? ',' : ' ';
      }
      for (size_t k = 0; k < tail; k++) text += (k % 2) ? ' ' : ',';
      const ScanResult reference = reference_scan(text);
      ASSERT_TRUE(reference.ok);
      const size_t total = reference.tape.size();
      constexpr uint32_t untouched = 0xDEADBEEF;
      for (const auto index : instances) {
        for (size_t capacity = total > 70 ? total - 70 : 0; capacity <= total + 70; capacity++) {
          std::vector<uint32_t> array(capacity + 16, untouched);
          tovrel_tape_t tape;
          tovrel_tape_init_static(&tape, array.data(), capacity);
          bool has_backslash = false;
          const tovrel_fast_stage1_result verdict = index(text.data(), text.size(), &tape, &has_backslash);
          for (size_t i = capacity; i < array.size(); i++) ASSERT_EQ(array[i], untouched) << capacity;
          if (capacity < total) {
            ASSERT_EQ(verdict, TOVREL_FAST_PUSH_FAILED) << capacity;
            continue;
          }
          ASSERT_EQ(verdict, TOVREL_FAST_TAPE) << capacity;
          ASSERT_EQ(std::vector<uint32_t>(tape.indices, tape.indices + tape.count), reference.tape) << capacity;
        }
        for (size_t capacity : {1, 63, 64, 65}) {
          tovrel_tape_t tape{};
          ASSERT_TRUE(tovrel_tape_init(&tape, capacity, nullptr));
          bool has_backslash = false;
          ASSERT_EQ(index(text.data(), text.size(), &tape, &has_backslash), TOVREL_FAST_TAPE);
          EXPECT_EQ(std::vector<uint32_t>(tape.indices, tape.indices + tape.count), reference.tape) << capacity;
          tovrel_tape_free(&tape);
        }
      }
    }
  }
}
