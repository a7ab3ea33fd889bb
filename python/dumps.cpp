// tovrel.dumps: Python objects to JSON text, written exactly as
// json.dumps(obj, ensure_ascii=False) writes it with compact separators, or
// with `indent`. The text is built as UTF-8 (a lone surrogate as its
// three-byte form) in one buffer, then made into a str once.
#include "module_functions.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "float_repr.h"

namespace {

// Containers (and calls of `default`) open at once at most; one more raises.
constexpr int max_depth = 1000;

// Texts of more than this many bytes are large (see Output).
constexpr size_t large_bytes = size_t{2} << 20;

// The memory in bytes of the str of the last large text (0 before the
// first). The GIL (which the module's interpreters share) serializes the
// calls that read and set it.
size_t last_large_capacity = 0;

// The text being written, already in the representation of the final str:
// units of one, two or four bytes, the width the widest character so far
// needs. Short texts are written on the stack and copied into a str at the
// end; longer ones are written straight into a str object, grown as needed
// and cut to length at the end, so they are never copied whole. A character
// of a wider class (ASCII, Latin-1, two bytes, four bytes) moves what was
// written into a new object, at most three times.
// A large text is where fresh pages of the system would cost most: they
// fault on first touch, at several times the cost of writing them. The
// allocator gives the memory of a freed block back for a request of the
// same size without that, but may map fresh pages for any larger one. So
// a large text starts in a str of the memory of the last one, grows by an
// eighth at a time, and keeps that memory at the end when it fills all but
// an eighth of it: a series of texts of similar sizes settles on one size
// of request, which the block of the previous str, once freed, serves.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { Py_XDECREF(str_); }

  int kind() const { return kind_; }

  // Room for `extra` more units; false with MemoryError set.
  bool reserve(size_t extra) { return has_room(extra) || grow(extra); }

  bool has_room(size_t extra) const { return capacity_ - size_ >= extra; }

  template <typename Unit>
  Unit *end() {
    return reinterpret_cast<Unit *>(data_) + size_;
  }

  template <typename Unit>
  void set_end(Unit *end) {
    size_ = static_cast<size_t>(end - reinterpret_cast<Unit *>(data_));
  }

  // Characters up to `maxchar` may follow.
  bool admit(Py_UCS4 maxchar) {
    if (maxchar <= maxchar_) return true;
    const Py_UCS4 previous = maxchar_;
    maxchar_ = maxchar < 0x80 ? 0x7F : maxchar < 0x100 ? 0xFF : maxchar < 0x10000 ? 0xFFFF : 0x10FFFF;
    if (maxchar_ == previous) return true;
    const int kind = maxchar_ < 0x100 ? 1 : maxchar_ < 0x10000 ? 2 : 4;
    // On the stack only the unit width matters; a str object has its class.
    if (!str_ && kind == kind_) return true;
    // A large text keeps the size of its memory, as a request the
    // allocator has served before.
    size_t capacity = capacity_ > size_ ? capacity_ : size_ + 1;
    if (bytes(capacity) > large_bytes) capacity = std::max(size_ + 1, bytes(capacity) / static_cast<size_t>(kind));
    return move_to(capacity, kind);
  }

  // ASCII text.
  bool append(const char *text, size_t n) {
    if (!reserve(n)) return false;
    if (kind_ == 1) {
      memcpy(end<Py_UCS1>(), text, n);
    } else if (kind_ == 2) {
      copy_units(end<Py_UCS2>(), reinterpret_cast<const Py_UCS1 *>(text), n);
    } else {
      copy_units(end<Py_UCS4>(), reinterpret_cast<const Py_UCS1 *>(text), n);
    }
    size_ += n;
    return true;
  }

  // A literal: its length is known when compiling, so the copy is inlined.
  template <size_t size>
  bool append_literal(const char (&text)[size]) {
    if (kind_ == 1 && capacity_ - size_ >= size - 1) {
      memcpy(end<Py_UCS1>(), text, size - 1);
      size_ += size - 1;
      return true;
    }
    return append(text, size - 1);
  }

  bool append(char c) {
    if (!reserve(1)) return false;
    if (kind_ == 1) {
      *end<Py_UCS1>() = static_cast<Py_UCS1>(c);
    } else if (kind_ == 2) {
      *end<Py_UCS2>() = static_cast<Py_UCS2>(c);
    } else {
      *end<Py_UCS4>() = static_cast<Py_UCS4>(c);
    }
    size_++;
    return true;
  }

  // ASCII text of at most `most` characters made by `write(char *)`, which
  // returns its length: in place when the units are bytes.
  template <typename Write>
  bool append_made(size_t most, Write &&write) {
    if (kind_ == 1) {
      if (!reserve(most)) return false;
      size_ += write(reinterpret_cast<char *>(end<Py_UCS1>()));
      return true;
    }
    char text[64];
    return append(text, write(text));
  }

  // Characters of a str, as they are (admitted beforehand).
  bool append_str(PyObject *s) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (!reserve(n)) return false;
    const void *data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND:
        copy_into(static_cast<const Py_UCS1 *>(data), n);
        break;
      case PyUnicode_2BYTE_KIND:
        copy_into(static_cast<const Py_UCS2 *>(data), n);
        break;
      default:
        copy_into(static_cast<const Py_UCS4 *>(data), n);
        break;
    }
    size_ += n;
    return true;
  }

  // The text as a str; the output is spent.
  PyObject *take_str() {
    if (!str_) {
      PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(size_), maxchar_);
      if (text) memcpy(PyUnicode_DATA(text), data_, size_ * static_cast<size_t>(kind_));
      return text;
    }
    PyObject *text = str_;
    str_ = nullptr;
    if (bytes(capacity_) > large_bytes) {
      if (capacity_ - size_ <= capacity_ / 8) {
        last_large_capacity = bytes(capacity_);
        set_length_in_place(text);
        return text;
      }
      last_large_capacity = bytes(size_);
    }
    if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(size_)) < 0) return nullptr;
    return text;
  }

 private:
  template <typename To, typename From>
  static void copy_units(To *to, const From *from, size_t n) {
    for (size_t i = 0; i < n; i++) to[i] = static_cast<To>(from[i]);
  }

  template <typename From>
  void copy_into(const From *from, size_t n) {
    if (kind_ == 1) {
      copy_units(end<Py_UCS1>(), from, n);
    } else if (kind_ == 2) {
      copy_units(end<Py_UCS2>(), from, n);
    } else {
      copy_units(end<Py_UCS4>(), from, n);
    }
  }

  bool grow(size_t extra) {
    const size_t limit = static_cast<size_t>(PY_SSIZE_T_MAX) / 8;
    if (extra > limit - size_) {
      PyErr_NoMemory();
      return false;
    }
    size_t capacity = bytes(capacity_) > large_bytes ? capacity_ + capacity_ / 8 : capacity_ * 2;
    if (capacity < size_ + extra) capacity = size_ + extra;
    if (bytes(capacity) > large_bytes && bytes(capacity) < last_large_capacity) {
      capacity = last_large_capacity / static_cast<size_t>(kind_);
    }
    if (capacity > limit) capacity = limit;
    if (str_) {
      if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(capacity)) < 0) return false;
      data_ = static_cast<char *>(PyUnicode_DATA(str_));
      capacity_ = capacity;
      return true;
    }
    return move_to(capacity, kind_);
  }

  // Moves the text into a new str object of `capacity` units for maxchar_.
  bool move_to(size_t capacity, int kind) {
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(capacity), maxchar_);
    if (!str) return false;
    char *data = static_cast<char *>(PyUnicode_DATA(str));
    if (kind == kind_) {
      memcpy(data, data_, size_ * static_cast<size_t>(kind));
    } else if (kind_ == 1 && kind == 2) {
      copy_units(reinterpret_cast<Py_UCS2 *>(data), reinterpret_cast<const Py_UCS1 *>(data_), size_);
    } else if (kind_ == 1) {
      copy_units(reinterpret_cast<Py_UCS4 *>(data), reinterpret_cast<const Py_UCS1 *>(data_), size_);
    } else {
      copy_units(reinterpret_cast<Py_UCS4 *>(data), reinterpret_cast<const Py_UCS2 *>(data_), size_);
    }
    Py_XDECREF(str_);
    str_ = str;
    data_ = data;
    capacity_ = capacity;
    kind_ = kind;
    return true;
  }

  // Bytes taken by `units` units of the current width.
  size_t bytes(size_t units) const { return units * static_cast<size_t>(kind_); }

  // Gives the str (fresh, held only here) the text's length without
  // moving it to smaller memory, as PyUnicode_Resize does but for the call
  // to the allocator: the length and the terminating zero unit.
  void set_length_in_place(PyObject *text) const {
    reinterpret_cast<PyASCIIObject *>(text)->length = static_cast<Py_ssize_t>(size_);
    memset(data_ + bytes(size_), 0, static_cast<size_t>(kind_));
  }

  char local_[8192];
  PyObject *str_ = nullptr;
  char *data_ = local_;
  size_t size_ = 0;
  size_t capacity_ = sizeof local_;
  int kind_ = 1;
  Py_UCS4 maxchar_ = 0x7F;
};

// Characters below 0x80 that json escapes: the control characters, '"' and '\\'.
constexpr std::array<bool, 128> make_escaped_table() {
  std::array<bool, 128> table{};
  for (int c = 0; c < 0x20; c++) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}
inline constexpr std::array<bool, 128> escaped_table = make_escaped_table();

inline bool needs_escape(uint32_t c) { return c < 0x80 && escaped_table[c]; }

// What json writes after the backslash for the characters that have a short
// escape; 0 for the other control characters, written as \u00XX.
constexpr char short_escape(uint32_t c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

template <typename Unit>
Unit *write_escape(Unit *p, uint32_t c) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  const char letter = short_escape(c);
  if (letter) {
    *p++ = static_cast<Unit>(letter);
    return p;
  }
  p[0] = 'u';
  p[1] = '0';
  p[2] = '0';
  p[3] = static_cast<Unit>(hex[c >> 4]);
  p[4] = static_cast<Unit>(hex[c & 15]);
  return p + 5;
}

template <typename To, typename From>
To *write_escaped_tail(To *p, const From *s, size_t i, size_t n) {
  for (; i < n; i++) {
    const uint32_t c = s[i];
    if (needs_escape(c)) {
      p = write_escape(p, c);
    } else {
      *p++ = static_cast<To>(c);
    }
  }
  return p;
}

// Characters with their escapes, converted to the output's unit. The common
// pairings go sixteen bytes of input at a time while no character needs an
// escape; they write up to sixteen units past what they return.
template <typename To, typename From>
To *write_escaped(To *p, const From *s, size_t n) {
  return write_escaped_tail(p, s, 0, n);
}

// The bytes of `chunk` equal to '"' or '\\', or at most 0x1F (max(b, 0x1F) == 0x1F).
inline unsigned special_bytes(__m128i chunk) {
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Whether any of the eight bytes of `word` is below 0x20, '"' or '\\': for
// each test, (v - 0x01 per byte) & ~v & 0x80 per byte is nonzero exactly when
// some byte of v is zero (below 0x20 after subtracting 0x20 per byte).
inline bool any_special_byte(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  const uint64_t quote = word ^ (ones * '"');
  const uint64_t backslash = word ^ (ones * '\\');
  const uint64_t control = (word - ones * 0x20) & ~word;
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | control) & highs;
}

// Short strings (most keys) and the rest of long ones: the next eight bytes
// from s[i] when there are eight and none needs an escape, widened to the
// output's unit; returns how many were copied (8 or 0) and advances p.
template <typename To>
size_t copy_eight_plain(To *&p, const Py_UCS1 *s, size_t i, size_t n) {
  if (i + 8 > n) return 0;
  uint64_t word;
  memcpy(&word, s + i, 8);
  if (any_special_byte(word)) return 0;
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + i));
  if constexpr (sizeof(To) == 1) {
    memcpy(p, &word, 8);
  } else if constexpr (sizeof(To) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
  } else {
    const __m128i units = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi16(units, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), _mm_unpackhi_epi16(units, _mm_setzero_si128()));
  }
  p += 8;
  return 8;
}

// Sixteen bytes stored as sixteen units of the output's width at `p`.
template <typename To>
void store_widened(To *p, __m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(To) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), bytes);
  } else if constexpr (sizeof(To) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(bytes, zero));
  } else {
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 12), _mm_unpackhi_epi16(high, zero));
  }
}

// Whether the sixteen bytes from `s` lie in one memory page, so that a load
// of them reads only mapped memory even where the str's characters end sooner.
inline bool sixteen_bytes_in_page(const void *s) {
  constexpr uintptr_t page = 4096;
  return (reinterpret_cast<uintptr_t>(s) & (page - 1)) <= page - 16;
}

// The last `r` (below 16) bytes at `s` copied in one sixteen-byte step when
// none needs an escape; false, with nothing advanced, otherwise. The load
// may run past the str's characters, but never past the end of their memory
// page, so it only reads mapped memory; the bytes beyond `r` are masked out
// (and their units stored past the end, where the reservation has room).
template <typename To>
bool plain_tail_copied(To *&p, const Py_UCS1 *s, size_t r) {
  if (!sixteen_bytes_in_page(s)) return false;
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  if (special_bytes(chunk) & ((1u << r) - 1)) return false;
  store_widened(p, chunk);
  p += r;
  return true;
}

// Characters of a one-byte str, sixteen at a time while none needs an
// escape, then the tail.
template <typename To>
To *write_escaped_bytes(To *p, const Py_UCS1 *s, size_t n) {
  size_t i = 0;
  while (i + 16 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    store_widened(p, chunk);
    const unsigned mask = special_bytes(chunk);
    if (mask == 0) {
      p += 16;
      i += 16;
      continue;
    }
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask));
    p = write_escape(p + skip, s[i + skip]);
    i += skip + 1;
  }
  if (i < n && plain_tail_copied(p, s + i, n - i)) return p;
  i += copy_eight_plain(p, s, i, n);
  return write_escaped_tail(p, s, i, n);
}

template <>
Py_UCS1 *write_escaped(Py_UCS1 *p, const Py_UCS1 *s, size_t n) {
  return write_escaped_bytes(p, s, n);
}

template <>
Py_UCS2 *write_escaped(Py_UCS2 *p, const Py_UCS1 *s, size_t n) {
  return write_escaped_bytes(p, s, n);
}

template <>
Py_UCS4 *write_escaped(Py_UCS4 *p, const Py_UCS1 *s, size_t n) {
  return write_escaped_bytes(p, s, n);
}

// The units of `chunk` (eight of 16 bits) equal to '"' or '\\', or at most
// 0x1F (saturating c - 0x1F is 0); two mask bits each.
inline unsigned special_units16(__m128i chunk) {
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi16(chunk, _mm_set1_epi16('"')), _mm_cmpeq_epi16(chunk, _mm_set1_epi16('\\'))),
      _mm_cmpeq_epi16(_mm_subs_epu16(chunk, _mm_set1_epi16(0x1F)), _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Eight units of two bytes stored as units of the output's width at `p`.
template <typename To>
void store_units16(To *p, __m128i units) {
  if constexpr (sizeof(To) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), units);
  } else {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi16(units, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4), _mm_unpackhi_epi16(units, zero));
  }
}

// The last `r` (below 8) units of two bytes at `s` copied in one step when
// none needs an escape, as plain_tail_copied copies bytes: the load stays
// within the memory page of the str's characters.
template <typename To>
bool plain_units16_tail_copied(To *&p, const Py_UCS2 *s, size_t r) {
  if (!sixteen_bytes_in_page(s)) return false;
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  if (special_units16(chunk) & ((1u << (2 * r)) - 1)) return false;
  store_units16(p, chunk);
  p += r;
  return true;
}

// Characters of a two-byte str, eight at a time while none needs an
// escape, then the tail.
template <typename To>
To *write_escaped_units16(To *p, const Py_UCS2 *s, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    store_units16(p, chunk);
    const unsigned mask = special_units16(chunk);
    if (mask == 0) {
      p += 8;
      i += 8;
      continue;
    }
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask)) / 2;
    p = write_escape(p + skip, s[i + skip]);
    i += skip + 1;
  }
  if (i < n && plain_units16_tail_copied(p, s + i, n - i)) return p;
  return write_escaped_tail(p, s, i, n);
}

template <>
Py_UCS2 *write_escaped(Py_UCS2 *p, const Py_UCS2 *s, size_t n) {
  return write_escaped_units16(p, s, n);
}

template <>
Py_UCS4 *write_escaped(Py_UCS4 *p, const Py_UCS2 *s, size_t n) {
  return write_escaped_units16(p, s, n);
}

template <>
Py_UCS4 *write_escaped(Py_UCS4 *p, const Py_UCS4 *s, size_t n) {
  const __m128i quote = _mm_set1_epi32('"');
  const __m128i backslash = _mm_set1_epi32('\\');
  const __m128i space = _mm_set1_epi32(0x20);
  size_t i = 0;
  while (i + 4 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), chunk);
    // Units equal to '"' or '\\', or below 0x20 (code points are positive
    // as signed 32-bit numbers); four mask bits each.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(chunk, quote), _mm_cmpeq_epi32(chunk, backslash)),
                                         _mm_cmplt_epi32(chunk, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 4;
      i += 4;
      continue;
    }
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask)) / 4;
    p = write_escape(p + skip, s[i + skip]);
    i += skip + 1;
  }
  return write_escaped_tail(p, s, i, n);
}

// A 64-bit integer in decimal; returns the end.
char *write_int(char *p, long long value) {
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  if (magnitude == 0) {
    *p = '0';
    return p + 1;
  }
  const int n = float_repr::digit_count(magnitude);
  float_repr::write_digits_backward(magnitude, p + n);
  return p + n;
}

// A 64-bit integer in decimal, written straight in units of two or four
// bytes, two digits a step; returns the end. (Digits written as bytes and
// then widened would be read back right after their stores, which stalls.)
template <typename Unit>
Unit *write_int_units(Unit *p, long long value) {
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  const int n = magnitude == 0 ? 1 : float_repr::digit_count(magnitude);
  Unit *end = p + n;
  while (magnitude >= 100) {
    const auto pair = static_cast<unsigned>(magnitude % 100);
    magnitude /= 100;
    *--end = static_cast<Unit>(float_repr::digit_pairs[2 * pair + 1]);
    *--end = static_cast<Unit>(float_repr::digit_pairs[2 * pair]);
  }
  if (magnitude >= 10) {
    *--end = static_cast<Unit>(float_repr::digit_pairs[2 * magnitude + 1]);
    *--end = static_cast<Unit>(float_repr::digit_pairs[2 * magnitude]);
  } else {
    *--end = static_cast<Unit>('0' + magnitude);
  }
  return p + n;
}

// The members of a dict in order, read from its entry table without a call
// per member where the table is combined (keys and values together, as in
// every dict json.loads or a literal makes): the table's layout, mirrored
// below, is CPython's own for 3.10 to 3.13. A split table (an instance's
// __dict__) and the free-threaded build go through PyDict_Next.
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
#define TOVREL_DICT_ENTRIES 1
#if PY_VERSION_HEX >= 0x030B0000
struct DictKeysHead {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: entries of hash, key and value; else key and value (str keys)
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};

// The first entry and the size of one.
inline const char *dict_entries(const DictKeysHead *keys, size_t *entry_size) {
  *entry_size = keys->kind == 0 ? 3 * sizeof(void *) : 2 * sizeof(void *);
  return reinterpret_cast<const char *>(keys + 1) + (size_t{1} << keys->log2_index_bytes);
}
#else
struct DictKeysHead {
  Py_ssize_t refcnt;
  Py_ssize_t size;
  void *lookup;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};

inline const char *dict_entries(const DictKeysHead *keys, size_t *entry_size) {
  *entry_size = 3 * sizeof(void *);
  const size_t size = static_cast<size_t>(keys->size);
  const size_t index_bytes = size <= 0xFF ? 1 : size <= 0xFFFF ? 2 : size <= 0xFFFFFFFF ? 4 : 8;
  return reinterpret_cast<const char *>(keys + 1) + size * index_bytes;
}
#endif
#endif

// The members of an exact dict in order. The view of the table is kept
// from member to member, and must be read again (reread) whenever Python
// code may have run: `default` may change the dict, even give it a new table.
class DictMembers {
 public:
  explicit DictMembers(PyObject *dict) : dict_(dict) { reread(); }

  void reread() {
#ifdef TOVREL_DICT_ENTRIES
    const auto *dict = reinterpret_cast<const PyDictObject *>(dict_);
    entries_ = nullptr;
    if (dict->ma_values) return;
    const auto *keys = reinterpret_cast<const DictKeysHead *>(dict->ma_keys);
    entries_ = dict_entries(keys, &entry_size_);
    count_ = keys->nentries;
#endif
  }

  // The next member; false past the last.
  bool next(PyObject **key, PyObject **member) {
#ifdef TOVREL_DICT_ENTRIES
    if (entries_) {
      // Key and value are the entry's last two pointers; a removed member
      // leaves an entry whose value is null.
      const size_t key_offset = entry_size_ - 2 * sizeof(void *);
      while (position_ < count_) {
        const char *entry = entries_ + static_cast<size_t>(position_++) * entry_size_;
        PyObject *value;
        memcpy(&value, entry + key_offset + sizeof(void *), sizeof value);
        if (!value) continue;
        memcpy(key, entry + key_offset, sizeof *key);
        *member = value;
        return true;
      }
      return false;
    }
#endif
    return PyDict_Next(dict_, &position_, key, member);
  }

 private:
  PyObject *dict_;
  // The entry index of the next member, as PyDict_Next counts.
  Py_ssize_t position_ = 0;
#ifdef TOVREL_DICT_ENTRIES
  // Null where PyDict_Next reads the dict.
  const char *entries_ = nullptr;
  size_t entry_size_ = 0;
  Py_ssize_t count_ = 0;
#endif
};

class Writer {
 public:
  // `indent`: the str each level of indentation adds, or null for compact text.
  Writer(PyObject *default_fn, PyObject *indent) : default_(default_fn), indent_(indent) {}

  // `depth`: containers open around `o`.
  bool value(PyObject *o, int depth) {
    if (o == Py_None) return out_.append_literal("null");
    if (o == Py_True) return out_.append_literal("true");
    if (o == Py_False) return out_.append_literal("false");
    PyTypeObject *type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return string(o);
    if (type == &PyLong_Type) return integer(o);
    if (type == &PyFloat_Type) return real(o);
    if (type == &PyList_Type || type == &PyTuple_Type) return held<&Writer::sequence>(o, depth);
    if (type == &PyDict_Type) return held<&Writer::mapping>(o, depth);
    // Subclasses, in the order json tests for them.
    if (PyUnicode_Check(o)) return string(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return real(o);
    if (PyList_Check(o) || PyTuple_Check(o)) return held<&Writer::sequence>(o, depth);
    if (PyDict_Check(o)) return held<&Writer::mapping>(o, depth);
    return held<&Writer::converted>(o, depth);
  }

  PyObject *result() { return out_.take_str(); }

 private:
  // Containers and objects for `default` are held while written: `default`
  // may drop the last other reference to one (by changing the container
  // around it). Writing the other values runs no Python code.
  template <bool (Writer::*write)(PyObject *, int)>
  bool held(PyObject *o, int depth) {
    Py_INCREF(o);
    const bool ok = (this->*write)(o, depth);
    Py_DECREF(o);
    return ok;
  }

  // Most strs are ASCII. `s` must be a str; a compact ASCII one is never a
  // subclass instance, is always ready and fits output of any width. Its
  // test is one predictable branch, where the general path's dispatch on
  // the str's kind is a jump that waits for the str's memory.
  static bool is_plain_ascii(PyObject *s) { return PyUnicode_IS_COMPACT_ASCII(s); }

  // Room for a str of n characters with every one escaped (six units), the
  // quotes, a separator on each side, and the sixteen-byte stores of
  // write_escaped; false with MemoryError set.
  bool reserve_str(size_t n) {
    if (n > (PY_SSIZE_T_MAX - 32) / 24) {
      PyErr_NoMemory();
      return false;
    }
    return out_.reserve(6 * n + 20);
  }

  bool string(PyObject *s) {
    if (is_plain_ascii(s)) return ascii_str(s, 0, 0);
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) return false;
#endif
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (!out_.admit(PyUnicode_MAX_CHAR_VALUE(s)) || !reserve_str(n)) return false;
    const void *data = PyUnicode_DATA(s);
    switch (out_.kind() * 4 + PyUnicode_KIND(s)) {
      case 1 * 4 + PyUnicode_1BYTE_KIND:
        return quoted(static_cast<const Py_UCS1 *>(data), out_.end<Py_UCS1>(), n);
      case 2 * 4 + PyUnicode_1BYTE_KIND:
        return quoted(static_cast<const Py_UCS1 *>(data), out_.end<Py_UCS2>(), n);
      case 2 * 4 + PyUnicode_2BYTE_KIND:
        return quoted(static_cast<const Py_UCS2 *>(data), out_.end<Py_UCS2>(), n);
      case 4 * 4 + PyUnicode_1BYTE_KIND:
        return quoted(static_cast<const Py_UCS1 *>(data), out_.end<Py_UCS4>(), n);
      case 4 * 4 + PyUnicode_2BYTE_KIND:
        return quoted(static_cast<const Py_UCS2 *>(data), out_.end<Py_UCS4>(), n);
      default:
        return quoted(static_cast<const Py_UCS4 *>(data), out_.end<Py_UCS4>(), n);
    }
  }

  template <typename From, typename To>
  bool quoted(const From *s, To *p, size_t n) {
    *p++ = '"';
    p = write_escaped(p, s, n);
    *p++ = '"';
    out_.set_end(p);
    return true;
  }

  // `before` (where it is not 0) followed by `text`, made by write(char *)
  // as append_made makes it, in one reservation.
  template <typename Write>
  bool append_after(char before, size_t most, Write &&write) {
    return out_.append_made(most + 1, [before, &write](char *p) {
      *p = before;
      const size_t skip = before ? 1 : 0;
      return skip + write(p + skip);
    });
  }

  // int and its subclasses as int's own repr writes them, after `before`
  // where it is not 0.
  bool integer(PyObject *o, char before = 0) {
    long long v;
    int overflow = 0;
    if (!compact_int(o, &v)) v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) return false;
      if (out_.kind() == 1) {
        return append_after(before, 20, [v](char *p) { return static_cast<size_t>(write_int(p, v) - p); });
      }
      if (before && !out_.append(before)) return false;
      if (!out_.reserve(20)) return false;
      if (out_.kind() == 2) {
        out_.set_end(write_int_units(out_.end<Py_UCS2>(), v));
      } else {
        out_.set_end(write_int_units(out_.end<Py_UCS4>(), v));
      }
      return true;
    }
    if (before && !out_.append(before)) return false;
    PyObject *text = PyLong_Type.tp_repr(o);
    if (!text) return false;
    const bool ok = out_.append(static_cast<const char *>(PyUnicode_DATA(text)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    Py_DECREF(text);
    return ok;
  }

  // The value of an int (or subclass) that CPython keeps in a single digit,
  // read in place, as most ints are; false for the others.
  static bool compact_int(PyObject *o, long long *value) {
    const auto *number = reinterpret_cast<const PyLongObject *>(o);
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(number)) return false;
    *value = PyUnstable_Long_CompactValue(number);
#else
    // The size is the digit count, negative for a negative value; zero
    // has no digit stored.
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    *value = size == 0 ? 0 : size * static_cast<long long>(number->ob_digit[0]);
#endif
    return true;
  }

  // A float after `before` where it is not 0.
  bool real(PyObject *o, char before = 0) {
    const double v = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(v)) {
      PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
      return false;
    }
    return append_after(before, float_repr::max_length, [v](char *p) { return float_repr::write(v, p); });
  }

  // An empty container counts as a level too, as in the parser.
  static bool within_depth(int depth) {
    if (depth < max_depth) return true;
    PyErr_SetString(PyExc_ValueError, "nesting depth limit exceeded");
    return false;
  }

  // Refuses a container already open (a cycle) or one level too many. An
  // open object is referred to by the place it was reached from and held
  // (see held); met again, by a second place and held again: four
  // references at least. One with two (one place, held now), as every
  // container json.loads makes, cannot be open, and the open ones are not
  // searched.
  bool enter(PyObject *o, int depth) {
    if (!within_depth(depth)) return false;
    if (Py_REFCNT(o) <= 2) {
      open_[depth] = o;
      return true;
    }
    for (int i = 0; i < depth; i++) {
      if (open_[i] == o) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        return false;
      }
    }
    open_[depth] = o;
    return true;
  }

  // The indentation is admitted only once written: a str whose kind is
  // wider than its characters need would be malformed.
  bool newline(int depth) {
    if (!out_.append('\n')) return false;
    if (depth > 0 && !out_.admit(PyUnicode_MAX_CHAR_VALUE(indent_))) return false;
    for (int i = 0; i < depth; i++) {
      if (!out_.append_str(indent_)) return false;
    }
    return true;
  }

  // The separator before the member or element at `index`.
  bool separator(Py_ssize_t index, int depth) {
    if (index > 0 && !out_.append(',')) return false;
    return !indent_ || newline(depth);
  }

  bool close(char bracket, int depth) {
    if (indent_ && !newline(depth)) return false;
    return out_.append(bracket);
  }

  // A member's value in compact text: the commonest scalars without the
  // call to value() and its tests for the singletons.
  bool member_value(PyObject *o, int depth) {
    PyTypeObject *type = Py_TYPE(o);
    if (type == &PyUnicode_Type && is_plain_ascii(o)) return ascii_str(o, 0, 0);
    if (type == &PyLong_Type) return integer(o);
    return value(o, depth);
  }

  // The element at `index` of a list in compact text, after its comma: the
  // commonest scalars come with the comma in one reservation, and a nested
  // list (canada's points) skips value()'s tests for the scalars.
  bool compact_element(PyObject *item, Py_ssize_t index, int depth) {
    const char before = index > 0 ? ',' : 0;
    PyTypeObject *type = Py_TYPE(item);
    if (type == &PyFloat_Type) return real(item, before);
    if (type == &PyUnicode_Type && is_plain_ascii(item)) return ascii_str(item, before, 0);
    if (type == &PyLong_Type) return integer(item, before);
    if (before && !out_.append(before)) return false;
    if (type == &PyList_Type) return held<&Writer::sequence>(item, depth);
    return value(item, depth);
  }

  // A list or tuple. `default` may change the list, so its length is read
  // again at each step.
  bool sequence(PyObject *o, int depth) {
    const bool is_list = PyList_Check(o);
    auto length = [&] { return is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); };
    if (length() == 0) return within_depth(depth) && out_.append_literal("[]");
    if (!enter(o, depth) || !out_.append('[')) return false;
    for (Py_ssize_t i = 0; i < length(); i++) {
      PyObject *item = is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      const bool ok = indent_ ? separator(i, depth + 1) && value(item, depth + 1)
                              : compact_element(item, i, depth + 1);
      if (!ok) return false;
    }
    return close(']', depth);
  }

  // A dict. A subclass is read through its items(), as json reads it.
  bool mapping(PyObject *o, int depth) {
    if (PyDict_GET_SIZE(o) == 0) return within_depth(depth) && out_.append_literal("{}");
    if (!enter(o, depth) || !out_.append('{')) return false;
    if (PyDict_CheckExact(o)) {
      DictMembers members(o);
      Py_ssize_t index = 0;
      PyObject *key;
      PyObject *member;
      uint64_t runs = python_runs_;
      while (members.next(&key, &member)) {
        if (!pair(key, member, index++, depth)) return false;
        if (python_runs_ != runs) {
          runs = python_runs_;
          members.reread();
        }
      }
    } else {
      python_runs_++;
      PyObject *items = PyMapping_Items(o);
      if (!items) return false;
      bool ok = true;
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); i++) {
        PyObject *item = PyList_GET_ITEM(items, i);
        ok = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2;
        if (!ok) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
        } else {
          ok = pair(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i, depth);
        }
      }
      Py_DECREF(items);
      if (!ok) return false;
    }
    return close('}', depth);
  }

  // A plain ASCII str (see is_plain_ascii) in quotes, with `before` and
  // `after` around it where they are not 0: in compact text a key comes
  // with its comma and colon in one reservation.
  bool ascii_str(PyObject *s, char before, char after) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const Py_UCS1 *data = ascii_data(s);
    if (n < 16 && out_.has_room(20) && short_ascii_quoted(data, n, before, after)) return true;
    if (!reserve_str(n)) return false;
    if (out_.kind() == 1) return ascii_quoted<Py_UCS1>(data, n, before, after);
    if (out_.kind() == 2) return ascii_quoted<Py_UCS2>(data, n, before, after);
    return ascii_quoted<Py_UCS4>(data, n, before, after);
  }

  // The characters of a compact ASCII str, which follow its header.
  static const Py_UCS1 *ascii_data(PyObject *s) {
    return reinterpret_cast<const Py_UCS1 *>(reinterpret_cast<const PyASCIIObject *>(s) + 1);
  }

  // Most keys and many values: fewer than sixteen characters, none to
  // escape, into text with room for them, their quotes, `before` and
  // `after` and sixteen units stored at once. The whole str is one load
  // and one widened store, with nothing called; false, with nothing
  // written, for the rest.
  bool short_ascii_quoted(const Py_UCS1 *s, size_t n, char before, char after) {
    if (!sixteen_bytes_in_page(s)) return false;
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    if (special_bytes(chunk) & ((1u << n) - 1)) return false;
    if (out_.kind() == 1) {
      short_quoted(out_.end<Py_UCS1>(), chunk, n, before, after);
    } else if (out_.kind() == 2) {
      short_quoted(out_.end<Py_UCS2>(), chunk, n, before, after);
    } else {
      short_quoted(out_.end<Py_UCS4>(), chunk, n, before, after);
    }
    return true;
  }

  template <typename Unit>
  void short_quoted(Unit *p, __m128i chunk, size_t n, char before, char after) {
    *p = static_cast<Unit>(before);
    p += before != 0;
    *p++ = '"';
    store_widened(p, chunk);
    p += n;
    *p++ = '"';
    *p = static_cast<Unit>(after);
    p += after != 0;
    out_.set_end(p);
  }

  template <typename Unit>
  bool ascii_quoted(const Py_UCS1 *s, size_t n, char before, char after) {
    Unit *p = out_.end<Unit>();
    if (before) *p++ = static_cast<Unit>(before);
    *p++ = '"';
    p = write_escaped(p, s, n);
    *p++ = '"';
    if (after) *p++ = static_cast<Unit>(after);
    out_.set_end(p);
    return true;
  }

  // The key is written before any Python code can run, so it is not held.
  // Inlined into the member loop: a call per member saved and restored six
  // registers, a tenth of the instructions of a short member.
  [[gnu::always_inline]] bool pair(PyObject *key, PyObject *member, Py_ssize_t index, int depth) {
    if (!indent_ && PyUnicode_CheckExact(key) && is_plain_ascii(key)) {
      return ascii_str(key, index > 0 ? ',' : 0, ':') && member_value(member, depth + 1);
    }
    return separator(index, depth + 1) && key_text(key) &&
           (indent_ ? out_.append_literal(": ") : out_.append(':')) && value(member, depth + 1);
  }

  // Keys that are not str are converted as json converts them.
  bool key_text(PyObject *key) {
    if (PyUnicode_Check(key)) return string(key);
    if (!PyFloat_Check(key) && key != Py_True && key != Py_False && key != Py_None && !PyLong_Check(key)) {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.200s",
                   Py_TYPE(key)->tp_name);
      return false;
    }
    if (!out_.append('"')) return false;
    bool ok;
    if (PyFloat_Check(key)) {
      ok = real(key);
    } else if (key == Py_True || key == Py_False || key == Py_None) {
      ok = value(key, 0);
    } else {
      ok = integer(key);
    }
    return ok && out_.append('"');
  }

  // Anything else goes through `default`, whose result is written in its
  // place; the object counts as open while it is, so a result that leads
  // back to it is a cycle.
  bool converted(PyObject *o, int depth) {
    if (!default_) {
      PyObject *name = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o)), "__name__");
      if (name) {
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name);
        Py_DECREF(name);
      }
      return false;
    }
    if (!enter(o, depth)) return false;
    python_runs_++;
    PyObject *replacement = PyObject_CallOneArg(default_, o);
    if (!replacement) return false;
    const bool ok = value(replacement, depth + 1);
    Py_DECREF(replacement);
    return ok;
  }

  Output out_;
  // Counts the places where Python code may run while writing (`default`,
  // the items() of a dict subclass, and what dropping their results runs).
  uint64_t python_runs_ = 0;
  PyObject *default_;
  PyObject *indent_;
  PyObject *open_[max_depth];
};

// The `indent` argument as json takes it: a number of spaces (none when
// negative) or a str used as it is. Null with TypeError set otherwise.
PyObject *indent_text(PyObject *indent) {
  if (PyLong_Check(indent)) {
    const Py_ssize_t spaces = PyLong_AsSsize_t(indent);
    if (spaces == -1 && PyErr_Occurred()) return nullptr;
    PyObject *text = PyUnicode_New(spaces > 0 ? spaces : 0, 127);
    if (text) memset(PyUnicode_DATA(text), ' ', static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return text;
  }
  if (PyUnicode_Check(indent)) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(indent) < 0) return nullptr;
#endif
    Py_INCREF(indent);
    return indent;
  }
  PyErr_Format(PyExc_TypeError, "indent must be None, an int or a str, not %.200s", Py_TYPE(indent)->tp_name);
  return nullptr;
}

// Keyword arguments of dumps: `indent` and `default`, nothing else.
bool read_keywords(PyObject *const *values, PyObject *names, PyObject **indent, PyObject **default_fn) {
  const Py_ssize_t count = names ? PyTuple_GET_SIZE(names) : 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *name = PyTuple_GET_ITEM(names, i);
    if (PyUnicode_CompareWithASCIIString(name, "indent") == 0) {
      *indent = values[i];
    } else if (PyUnicode_CompareWithASCIIString(name, "default") == 0) {
      *default_fn = values[i];
    } else {
      PyErr_Format(PyExc_TypeError, "dumps() got an unexpected keyword argument '%U'", name);
      return false;
    }
  }
  return true;
}

}  // namespace

PyObject *tovrel_python_dumps(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "dumps() takes exactly 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject *indent = Py_None;
  PyObject *default_fn = Py_None;
  if (!read_keywords(args + nargs, kwnames, &indent, &default_fn)) return nullptr;
  PyObject *indent_str = nullptr;
  if (indent != Py_None) {
    indent_str = indent_text(indent);
    if (!indent_str) return nullptr;
  }
  Writer writer(default_fn == Py_None ? nullptr : default_fn, indent_str);
  PyObject *result = nullptr;
  if (writer.value(args[0], 0)) result = writer.result();
  Py_XDECREF(indent_str);
  return result;
}
