// The writer against the one it replaced (reference_writer.h): the same
// bytes for every corpus document in every layout, for every kind of double
// and for strings with every escape class at every position, and no larger
// blocks from the hooks.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "core/document.h"
#include "read/access.h"
#include "write/writer.h"
#include "reference_writer.h"

namespace {

std::string read_whole(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of `val` from one writer and the size of the block it came in.
struct Written {
  std::string text;
  size_t block = 0;
  bool ok = false;
};

template <typename Stringify>
Written write_with(Stringify stringify, tovrel_val_t val, int indent, CountingAllocator *counting) {
  Written w;
  size_t length = 0;
  char *text = stringify(val, indent, &length);
  if (!text) return w;
  w.ok = true;
  w.text.assign(text, length);
  for (auto &[p, n] : counting->live) {
    if (p == text) w.block = n;
  }
  tovrel_free_bytes(&val.doc->alloc, text);
  return w;
}

// Both writers on `val`: the same bytes, and a final block no larger (a
// short text gets a block of its own size; otherwise growth doubles from the
// same first block, so the final size also bounds the peak).
void expect_same_output(tovrel_val_t val, int indent, CountingAllocator *counting, const std::string &what) {
  Written mine = write_with(tovrel_stringify_text, val, indent, counting);
  Written theirs = write_with(tovrel_reference::tovrel_stringify_text, val, indent, counting);
  ASSERT_EQ(mine.ok, theirs.ok) << what;
  ASSERT_EQ(mine.text.size(), theirs.text.size()) << what;
  ASSERT_TRUE(mine.text == theirs.text) << what;
  EXPECT_LE(mine.block, theirs.block) << what;
}

std::string formatted(double v) {
  char buf[tovrel_number_room];
  return std::string(buf, static_cast<size_t>(tovrel_format_number(v, buf)));
}

std::string reference_formatted(double v) {
  char buf[tovrel_reference::tovrel_number_room];
  return std::string(buf, static_cast<size_t>(tovrel_reference::tovrel_format_number(v, buf)));
}

double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Significant digits of a number text (without sign, point, exponent and
// the zeros that only place the point).
size_t significant_digits(const std::string &text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

}  // namespace

TEST(AgainstReference, CorpusInEveryLayout) {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(TOVREL_CORPUS_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  ASSERT_GE(files.size(), 10u);
  for (const auto &path : files) {
    std::string text = read_whole(path);
    CountingAllocator counting;
    tovrel_doc_t *doc = tovrel_parse_copy_ex(text.data(), text.size(), &counting.hooks);
    ASSERT_TRUE(doc && doc->is_valid) << path;
    for (int indent : {0, 1, 2, 4, 37}) {
      expect_same_output(doc->root, indent, &counting, path.string() + " indent " + std::to_string(indent));
    }
    // A value inside the document: written unindented from level 0.
    if (tovrel_node_type(&doc->nodes[doc->root.node_idx]) != TOVREL_NULL && doc->node_count > 2) {
      expect_same_output(tovrel_val_t{doc, 1}, 4, &counting, path.string() + " node 1");
    }
    tovrel_doc_free(doc);
  }
}

// Random documents of every shape whose texts end near the block sizes, so
// that the last elements and closing brackets take the paths for a full
// block: in scratch, and piece by piece for an element (the long string)
// too large for the scratch.
TEST(AgainstReference, RandomDocumentsAtEveryFill) {
  std::mt19937_64 rng(99);
  const char *scalars[] = {"null", "true", "false", "0", "-0", "1.5", "-2.5e-300", "123456789", "1e22",
                           "\"\"", "\"k\"", "\"a\\nb\"", "\"\\u0001\\u001f\"", "\"0123456789abcdef0123456789abcdef0\"",
                           "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\\t0123456789\""};
  for (int round = 0; round < 3000; round++) {
    std::string text = "[";
    std::string open = "[";  // the containers not yet closed, innermost last
    bool empty = true;       // the innermost container has no value yet
    size_t target = 1500 + rng() % 3000;
    while (text.size() < target) {
      if (!empty) text += ',';
      if (open.back() == '{') text += "\"key" + std::to_string(rng() % 50) + "\":";
      uint64_t r = rng() % 10;
      if (r == 0 && open.size() < 30) {
        char bracket = (rng() % 2) ? '[' : '{';
        text += bracket;
        open += bracket;
        empty = true;
        continue;
      }
      text += scalars[rng() % (sizeof scalars / sizeof scalars[0])];
      empty = false;
      if (r == 1 && open.size() > 1) {
        text += open.back() == '[' ? ']' : '}';
        open.pop_back();
      }
    }
    for (size_t i = open.size(); i-- > 0;) text += open[i] == '[' ? ']' : '}';
    CountingAllocator counting;
    tovrel_doc_t *doc = tovrel_parse_copy_ex(text.data(), text.size(), &counting.hooks);
    ASSERT_TRUE(doc && doc->is_valid) << text;
    expect_same_output(doc->root, static_cast<int>(rng() % 6), &counting, text);
    tovrel_doc_free(doc);
  }
}

// Ten million doubles: random bit patterns (every exponent, subnormals,
// both signs, infinities and NaN), subnormals alone, integers around 2^53
// and of every length, short decimals as typed in data, the neighbours
// of powers of two, where the lower gap is half as wide, and full-precision
// values of the magnitudes most data has.
TEST(AgainstReference, TenMillionDoubles) {
  std::mt19937_64 rng(12345);
  size_t not_shortest = 0;
  auto check = [&](double v) {
    std::string mine = formatted(v), theirs = reference_formatted(v);
    if (mine != theirs) {
      ADD_FAILURE() << "bits " << std::hex << tovrel_get_dbits(v) << ": " << mine << " vs " << theirs;
      return false;
    }
    return true;
  };
  const double two53 = 9007199254740992.0;
  for (int i = 0; i < 10000000; i++) {
    double v;
    uint64_t r = rng();
    switch (i % 9) {
      case 0:
      case 1:
        v = from_bits(r);
        break;
      case 2:
        v = from_bits((r & 0x800FFFFFFFFFFFFFULL));  // subnormal
        break;
      case 3:
        v = (two53 + static_cast<double>(static_cast<int64_t>(r % 4096) - 2048) * (r >> 63 ? 1 : 2)) *
            ((r >> 62) & 1 ? -1 : 1);
        break;
      case 4:
        v = static_cast<double>(static_cast<int64_t>(r >> (r % 64)) >> 1) * ((r >> 7) & 1 ? -1 : 1);
        break;
      case 5:
        v = static_cast<double>(r % 100000000) / std::pow(10.0, static_cast<double>((r >> 40) % 12));
        break;
      case 6: {
        // A power of two, the double below it, or one of the two above.
        uint64_t power = (r % 2046 + 1) << 52;
        v = (r >> 30) & 1 ? std::nextafter(from_bits(power), 0.0) : from_bits(power + (r >> 20) % 3);
        break;
      }
      case 7:
        // Full precision from 2^-11 to 2^20, where most data lies and the
        // text is written without a digit buffer.
        v = from_bits(((r % 32 + 1012) << 52) | (rng() & 0x000FFFFFFFFFFFFFULL)) * ((r >> 63) ? 1.0 : -1.0);
        break;
      default:
        v = from_bits(((r % 2046 + 1) << 52) | (rng() & 0x000FFFFFFFFFFFFFULL)) *
            ((r >> 63) ? 1.0 : -1.0);
        break;
    }
    if (!check(v)) return;
    if (i % 16 == 7 && std::isfinite(v) && v != 0) {
      char shortest[32];
      auto res = std::to_chars(shortest, shortest + sizeof shortest, v);
      if (significant_digits(reference_formatted(v)) > significant_digits(std::string(shortest, res.ptr))) {
        not_shortest++;
      }
    }
  }
  // The run did meet values whose Grisu2 digits are longer than the shortest.
  EXPECT_GT(not_shortest, 100u);
}

// Every escape class, and bytes next to the classes, at every position of
// strings from empty to past three vector blocks, alone and in pairs; each
// written both in place and piece by piece across a growth.
TEST(AgainstReference, EveryEscapeClassAtEveryPosition) {
  const unsigned char bytes[] = {0x00, 0x01, 0x07, '\b', '\t', '\n', 0x0B, '\f', '\r', 0x1B, 0x1F, '"', '\\',
                                 0x20, '/', 0x7F, 0x80, 0xC3, 0xFF};
  auto compare = [](const std::string &s, size_t prefix) {
    tovrel_strbuf_t mine{};
    tovrel_reference::tovrel_strbuf_t ref{};
    std::string filler(prefix, '.');
    tovrel_strbuf_append(&mine, filler.data(), filler.size());
    tovrel_reference::tovrel_strbuf_append(&ref, filler.data(), filler.size());
    ExactBuffer exact(s);
    tovrel_stringify_string(&mine, exact.data(), exact.size());
    tovrel_reference::tovrel_stringify_string(&ref, exact.data(), exact.size());
    bool same = mine.len == ref.len && std::memcmp(mine.buf, ref.buf, mine.len) == 0 && mine.cap == ref.cap;
    tovrel_free_bytes(nullptr, mine.buf);
    tovrel_free_bytes(nullptr, ref.buf);
    return same;
  };
  for (size_t len = 0; len <= 100; len++) {
    std::string base(len, 'a');
    for (size_t pos = 0; pos < len; pos++) {
      for (unsigned char c : bytes) {
        std::string s = base;
        s[pos] = static_cast<char>(c);
        size_t other = (pos * 7 + 3) % len;
        std::string pair = s;
        pair[other] = '"';
        for (size_t prefix : {size_t{0}, size_t{2040}}) {
          ASSERT_TRUE(compare(s, prefix)) << "len " << len << " pos " << pos << " byte " << +c;
          ASSERT_TRUE(compare(pair, prefix)) << "len " << len << " pos " << pos << " and " << other;
        }
      }
    }
  }
}
