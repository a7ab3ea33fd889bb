// The number step of stage 2: grammar check and conversion to a double. The
// fast layer settles almost every number; the few it declines (more than 19
// digits, subnormals, products too close to a rounding boundary) are copied
// and converted by strtod in the "C" locale.
#ifndef TOVREL_STAGE2_NUMBERS_H
#define TOVREL_STAGE2_NUMBERS_H

#include <locale.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "core/document.h"
#include "core/whitespace.h"
#include "stage2/fastfloat.h"

// Number texts shorter than this are converted from a stack buffer; longer
// ones get a heap block through the document's hooks.
inline constexpr size_t tovrel_number_stack_buffer = 512;

// The process-wide "C" locale, created on first need and published once with
// a compare-and-swap: a thread that loses the race frees its own copy. Null
// when it cannot be created; the next call tries again.
static inline locale_t tovrel_c_locale() {
  static std::atomic<locale_t> s_c_locale_posix{nullptr};
  locale_t current = s_c_locale_posix.load(std::memory_order_acquire);
  if (current) return current;
  locale_t created = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!created) return nullptr;
  if (s_c_locale_posix.compare_exchange_strong(current, created, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
    return created;
  }
  freelocale(created);
  return current;
}

// strtod under the process's current locale, for when no "C" locale object
// can be had: a decimal point other than '.' is put in place of the text's
// first '.' for the call and the '.' restored afterwards. Only the first byte
// of the locale's decimal point is used.
static inline double tovrel_strtod_current_locale(char *buf, char **endptr) {
  const struct lconv *conv = localeconv();
  const char point = conv && conv->decimal_point ? conv->decimal_point[0] : '.';
  char *dot = point != '.' && point != '\0' ? strchr(buf, '.') : nullptr;
  if (!dot) return strtod(buf, endptr);
  *dot = point;
  const double value = strtod(buf, endptr);
  *dot = '.';
  return value;
}

// Converts the NUL-terminated `buf` as strtod does in the "C" locale,
// whatever the process locale is, and sets `*endptr` to the first byte not
// consumed. Safe to call from several threads at once.
static inline double tovrel_strtod(char *buf, char **endptr) {
  locale_t c_locale = tovrel_c_locale();
  if (c_locale) return strtod_l(buf, endptr, c_locale);
  return tovrel_strtod_current_locale(buf, endptr);
}

// Converts the `len` bytes of number text at `text` with tovrel_strtod into
// `*out`. The text is a valid JSON number, so it must be consumed whole.
static inline tovrel_error_t tovrel_convert_slow(tovrel_doc_t *doc, const char *text, size_t len, double *out) {
  char local_buf[tovrel_number_stack_buffer];
  char *buf = local_buf;
  if (len >= sizeof local_buf) {
    buf = static_cast<char *>(tovrel_alloc_bytes(&doc->alloc, len + 1));
    if (!buf) return TOVREL_ERROR_OOM;
  }
  memcpy(buf, text, len);
  buf[len] = '\0';
  char *end = buf;
  *out = tovrel_strtod(buf, &end);
  const size_t consumed = static_cast<size_t>(end - buf);
  if (buf != local_buf) tovrel_free_bytes(&doc->alloc, buf);
  return consumed == len ? TOVREL_SUCCESS : TOVREL_ERROR_INVALID_NUMBER;
}

// Converts the number token json[start, limit) into `node` (type NUMBER,
// length 0, val.f64). The token must be one JSON number followed only by
// whitespace. Returns TOVREL_SUCCESS, TOVREL_ERROR_INVALID_NUMBER, or
// TOVREL_ERROR_OOM when a conversion buffer cannot be had through the
// document's hooks.
static inline tovrel_error_t tovrel_parse_number(tovrel_doc_t *doc, tovrel_node_t *node, const char *start,
                                                 const char *limit) {
  const char *end;
  double value;
  const bool converted = tovrel_parse_fast_float(start, limit, &end, &value);
  if (!end || !tovrel_is_all_whitespace(end, limit)) return TOVREL_ERROR_INVALID_NUMBER;
  tovrel_node_set_type_len(node, TOVREL_NUMBER, 0);
  if (!converted) {
    const tovrel_error_t err = tovrel_convert_slow(doc, start, static_cast<size_t>(end - start), &value);
    if (err != TOVREL_SUCCESS) return err;
  }
  node->val.f64 = value;
  return TOVREL_SUCCESS;
}

#endif
