// Stage 2: one forward pass over the tape checks the grammar and hands
// every value, in document order, to a sink that builds something from it
// (the node tree: stage2/tree_sink.h). The grammar is a set of named states
// (see tovrel_stage2_walk); fixed stacks track open containers, so nesting
// costs no allocation and no recursion. The grammar and every error code
// and offset belong to this walk; a sink only receives values.
//
// A sink is a class with these members (all called on the walk's thread,
// inlined into it):
//   bool reserve();
//     A token that starts a value or a key is about to be read (before its
//     grammar is checked).
//   char *string_buffer(size_t size);
//     Storage for one decoded string: `size` is the content's length in
//     the input plus one, enough for the decoded bytes and a NUL. Null when
//     there is none: the walk fails with TOVREL_ERROR_OOM. The storage must
//     stay valid for as long as the sink needs the bytes.
//   bool string(const char *bytes, uint32_t len, bool is_key);
//     A string value or an object key, decoded and validated (UTF-8). Bytes
//     without escapes point into the input and are not NUL-terminated;
//     decoded ones lie in the sink's storage, followed by a NUL.
//   bool number(const char *text, size_t len, double value);
//     A number: its text in the input (grammar-checked, no surrounding
//     whitespace) and its correctly rounded double.
//   bool integer(const char *text, size_t len, uint64_t magnitude);
//     Only in a sink that declares `static constexpr bool takes_integers =
//     true`: a number written as an integer (no fraction, no exponent),
//     reported here instead of through number(), with no double computed.
//     `magnitude` is its absolute value modulo 2^64: exact up to 19 digits.
//   bool boolean(bool value);
//   bool null();
//   bool begin_container(bool is_object);
//     An object or array opens; its members follow (for an object, key
//     then value, alternating).
//   bool end_container(bool is_object, uint32_t count);
//     The innermost open container closes; `count` is its number of
//     members (an object's pairs, an array's elements).
// A false answer from any of them stops the walk with TOVREL_ERROR_OOM at
// the offset of the token being read. On failure the sink has seen a
// prefix of the values and no closing call for the containers still open.
#ifndef TOVREL_STAGE2_STAGE2_H
#define TOVREL_STAGE2_STAGE2_H

#include <cstring>

#include "stage2/numbers.h"
#include "stage2/strings.h"
#include "core/whitespace.h"

#define TOVREL_MAX_DEPTH 1000

// Where a walk ended: TOVREL_SUCCESS, or the error and its input offset.
struct tovrel_stage2_outcome {
  tovrel_error_t error;
  size_t offset;
};

// A sink that takes integer tokens as text (see the sink members above).
template <typename Sink>
concept tovrel_takes_integers = requires { requires Sink::takes_integers; };

// True for the first byte of a token that starts a value or a key (anything
// but a close, a colon or a comma): such a token first reserves its place
// in the sink, even where the grammar then refuses it.
static inline bool tovrel_starts_value(unsigned char c) { return c != '}' && c != ']' && c != ':' && c != ','; }

// True when the bare run at `pos` (its token ends at `limit`) is the
// keyword `word` (4 or 5 bytes).
static inline bool tovrel_is_keyword(const char *pos, const char *limit, const char *word, size_t n) {
  if (static_cast<size_t>(limit - pos) < n) return false;
  uint32_t head, expected;
  memcpy(&head, pos, 4);
  memcpy(&expected, word, 4);
  if (head != expected || (n == 5 && pos[4] != word[4])) return false;
  return tovrel_run_ends_at(pos + n, limit);
}

// The walk's helpers take every piece of state they need as an argument: a
// closure over the walk's variables would keep those in memory.

// The first byte of the token at tape entry `tok`.
static inline unsigned char tovrel_token_byte(const char *json, const uint32_t *tok) {
  return static_cast<unsigned char>(json[*tok]);
}

// What a walk may rely on about the tape's last token.
enum class tovrel_tape_end {
  any,     // nothing: every state tests for the end of the tape
  closes,  // it is a ] or a } (see tovrel_tape_closes)
};

// True when every quote on the tape is followed by its closing one: the
// fast indexer, whose facts these are, declines a text that ends inside a
// string.
template <tovrel_string_facts Facts>
constexpr bool tovrel_quotes_pair() {
  return Facts != tovrel_string_facts::none;
}

// True when the last token of `tape` (built with `Facts`) is a ] or a }.
// Tokens are read in order, so a walk of such a tape meets its end only
// after a container closes; no other state tests for it, and a bare
// token's limit is always the next token.
template <tovrel_string_facts Facts>
static inline bool tovrel_tape_closes(const char *json, const tovrel_tape_t *tape) {
  static_assert(tovrel_quotes_pair<Facts>(), "a string's closing quote may be missing from the tape");
  if (tape->count == 0) return false;
  uint32_t last = tape->indices[tape->count - 1];
  if constexpr (Facts == tovrel_string_facts::marked) last &= ~tovrel_escaped_string_bit;
  return json[last] == ']' || json[last] == '}';
}

// The end of the bare token at tape entry `tok` (before `tape_end`): the
// next token or the input's end.
template <tovrel_tape_end End>
static inline const char *tovrel_token_limit(const char *json, const uint32_t *tok, const uint32_t *tape_end,
                                             const char *json_end) {
  if constexpr (End == tovrel_tape_end::closes) return json + tok[1];
  return tok + 1 < tape_end ? json + tok[1] : json_end;
}

// Reads the string whose quotes are tape entries tok[0] and tok[1] and
// hands it to the sink.
template <tovrel_string_facts Facts, typename Sink>
[[gnu::always_inline]] static inline tovrel_error_t tovrel_walk_string(Sink &sink, const char *json,
                                                                      const uint32_t *tok, const char *json_end,
                                                                      bool is_key) {
  const uint32_t open = tok[0];
  uint32_t close = tok[1];
  bool escaped = true;
  if constexpr (Facts == tovrel_string_facts::marked) {
    escaped = (close & tovrel_escaped_string_bit) != 0;
    close &= ~tovrel_escaped_string_bit;
    // A string without a backslash goes to the sink on a path of its own:
    // joined with the decoding call's, its pointer and length would be
    // kept in memory across that call on every string.
    if (!escaped) {
      const uint32_t len = close - open - 1;
      if (len > TOVREL_MAX_LENGTH) return TOVREL_ERROR_TOO_LARGE;
      return sink.string(json + open + 1, len, is_key) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
    }
  }
  tovrel_string_bytes str;
  const tovrel_error_t err =
      tovrel_read_string<Facts>(sink, json + open + 1, close - open - 1, json_end, &str);
  if (err != TOVREL_SUCCESS) return err;
  return sink.string(str.bytes, str.len, is_key) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
}

// Reads the number, keyword or stray byte that starts with `c` at `pos`
// (its token ends at `limit`; the text starts at `json`) and hands it to
// the sink.
template <typename Sink>
[[gnu::always_inline]] static inline tovrel_error_t tovrel_walk_bare(Sink &sink, unsigned char c, const char *json,
                                                                    const char *pos, const char *limit) {
  switch (c) {
    case 't':
      if (!tovrel_is_keyword(pos, limit, "true", 4)) return TOVREL_ERROR_INVALID_KEYWORD;
      return sink.boolean(true) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
    case 'f':
      if (!tovrel_is_keyword(pos, limit, "false", 5)) return TOVREL_ERROR_INVALID_KEYWORD;
      return sink.boolean(false) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
    case 'n':
      if (!tovrel_is_keyword(pos, limit, "null", 4)) return TOVREL_ERROR_INVALID_KEYWORD;
      return sink.null() ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
    default: {
      tovrel_plain_number_t plain;
      if (tovrel_scan_plain_number(json, pos, limit, &plain)) {
        const size_t length = static_cast<size_t>(plain.end - pos);
        if constexpr (tovrel_takes_integers<Sink>) {
          if (!plain.has_point) return sink.integer(pos, length, plain.mantissa) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
        }
        return sink.number(pos, length, tovrel_convert_plain(&plain, pos, length)) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
      }
      if constexpr (tovrel_takes_integers<Sink>) {
        // Digits with no leading zero and only whitespace after them; any
        // other token takes the general path below, which owns the errors.
        const char *digits = pos + (c == '-');
        const char *end = digits;
        uint64_t magnitude = 0;
        if (end < limit && *end == '0') {
          end++;
        } else {
          for (; end < limit && tovrel_is_digit(*end); end++) magnitude = magnitude * 10 + static_cast<uint64_t>(*end - '0');
        }
        if (end > digits && tovrel_run_ends_at(end, limit)) {
          return sink.integer(pos, static_cast<size_t>(end - pos), magnitude) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
        }
      }
      double number;
      const char *end;
      const tovrel_error_t err = tovrel_read_number(pos, limit, &number, &end);
      if (err != TOVREL_SUCCESS) return err;
      return sink.number(pos, static_cast<size_t>(end - pos), number) ? TOVREL_SUCCESS : TOVREL_ERROR_OOM;
    }
  }
}

// Walks the tape of json[0, length), handing each value to `sink`. `Facts`
// is what the fast indexer proved about the input (see
// tovrel_string_facts), which string reading then skips, and `End` what
// the caller proved about the tape's last token, which leaves out tests
// for the tape's end; the outcome is the same as without them.
//
// The grammar is a set of named states, each a label below that reads the
// next token and branches on its first byte, the likeliest first:
//   value           a value is due (the root, after a colon, after a comma in an array)
//   array_begin     after [ : a value or ]
//   array_continue  after an element: , or ]
//   object_begin    after { : a key or }
//   object_key      after a comma in an object: a key
//   object_colon    after a key: a colon, then a value
//   object_continue after a member's value: , or }
//   open_container  a value is a container: it opens inside the current one
//   after_value     a value is complete: the enclosing container's continuation
//   scope_end       a container closes
//   root_end        the root is complete: only the end of the input may follow
// Each state owns its refusals: the error for every other token and for the
// end of the input.
template <typename Sink, tovrel_string_facts Facts = tovrel_string_facts::none,
          tovrel_tape_end End = tovrel_tape_end::any>
[[gnu::always_inline]] static inline tovrel_stage2_outcome tovrel_stage2_walk(Sink &sink, const char *json,
                                                                              size_t length,
                                                                              const tovrel_tape_t *tape) {
  const uint32_t *const tape_end = tape->indices + tape->count;
  const char *const json_end = json + length;
  // The open containers around the innermost one: kind and members so far.
  bool outer_is_object[TOVREL_MAX_DEPTH];
  uint32_t outer_members[TOVREL_MAX_DEPTH];
  // The innermost open container, in registers; meaningful while depth > 0.
  bool is_object = false;
  uint32_t members = 0;
  uint32_t depth = 0;
  const uint32_t *tok = tape->indices;  // the tape entry of the token being read
  unsigned char c = 0;
  tovrel_error_t error = TOVREL_SUCCESS;
  // False when the tape's last token closes a container: its end is then
  // tested only where one closes.
  constexpr bool end_anywhere = End == tovrel_tape_end::any;

value:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
value_token:
  // A value at `tok`, first byte `c`.
  switch (c) {
    case '"':
      if (!sink.reserve()) goto out_of_memory;
      if (!tovrel_quotes_pair<Facts>() && tok + 1 >= tape_end) goto unterminated_string;
      error = tovrel_walk_string<Facts>(sink, json, tok, json_end, false);
      if (error != TOVREL_SUCCESS) goto fail;
      tok++;
      goto after_value;
    case '{':
    case '[':
      if (!sink.reserve()) goto out_of_memory;
      goto open_container;
    case ']':
      error = TOVREL_ERROR_TRAILING_COMMA;
      goto fail;
    case '}':
    case ':':
    case ',':
      error = TOVREL_ERROR_UNEXPECTED_TOKEN;
      goto fail;
    default:
      if (!sink.reserve()) goto out_of_memory;
      error = tovrel_walk_bare(sink, c, json, json + *tok, tovrel_token_limit<End>(json, tok, tape_end, json_end));
      if (error != TOVREL_SUCCESS) goto fail;
      goto after_value;
  }

open_container:
  // The container opening at `tok` (first byte `c`) nests inside the current one.
  if (depth >= TOVREL_MAX_DEPTH) {
    error = TOVREL_ERROR_MAX_DEPTH;
    goto fail;
  }
  if (!sink.begin_container(c == '{')) goto out_of_memory;
  if (depth > 0) {
    outer_is_object[depth - 1] = is_object;
    outer_members[depth - 1] = members;
  }
  depth++;
  is_object = c == '{';
  members = 0;
  tok++;
  if (is_object) goto object_begin;
  goto array_begin;

after_value:
  // The value ended at `tok`; the next token belongs to the enclosing container.
  tok++;
  if (depth == 0) goto root_end;
  members++;
  if (is_object) goto object_continue;
  goto array_continue;

array_begin:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == ']') goto scope_end;
  if (c == '}') {
    error = TOVREL_ERROR_UNEXPECTED_TOKEN;
    goto fail;
  }
  goto value_token;

array_continue:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == ',') {
    tok++;
    goto value;
  }
  if (c == ']') goto scope_end;
  error = c == '}' ? TOVREL_ERROR_UNEXPECTED_TOKEN : TOVREL_ERROR_MISSING_COMMA;
  goto refused;

object_begin:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == '"') goto object_field;
  if (c == '}') goto scope_end;
  error = TOVREL_ERROR_UNEXPECTED_TOKEN;
  goto refused;

object_key:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == '"') goto object_field;
  error = c == '}' ? TOVREL_ERROR_TRAILING_COMMA : TOVREL_ERROR_UNEXPECTED_TOKEN;
  goto refused;

object_field:
  // A key at `tok`.
  if (!sink.reserve()) goto out_of_memory;
  if (!tovrel_quotes_pair<Facts>() && tok + 1 >= tape_end) goto unterminated_string;
  error = tovrel_walk_string<Facts>(sink, json, tok, json_end, true);
  if (error != TOVREL_SUCCESS) goto fail;
  tok += 2;
  goto object_colon;

object_colon:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == ':') {
    tok++;
    goto value;
  }
  error = c == '}' || c == ']' ? TOVREL_ERROR_UNEXPECTED_TOKEN : TOVREL_ERROR_MISSING_COLON;
  goto refused;

object_continue:
  if (end_anywhere && tok >= tape_end) goto end_of_input;
  c = tovrel_token_byte(json, tok);
  if (c == ',') {
    tok++;
    goto object_key;
  }
  if (c == '}') goto scope_end;
  error = c == ']' ? TOVREL_ERROR_UNEXPECTED_TOKEN : TOVREL_ERROR_MISSING_COMMA;
  goto refused;

scope_end:
  // The innermost container closes at `tok`.
  if (members > TOVREL_MAX_LENGTH) {
    error = TOVREL_ERROR_TOO_LARGE;
    goto fail;
  }
  if (!sink.end_container(is_object, members)) goto out_of_memory;
  depth--;
  if (depth > 0) {
    is_object = outer_is_object[depth - 1];
    members = outer_members[depth - 1];
    // The tape's last token closed a container inside another one.
    if (!end_anywhere && tok + 1 == tape_end) goto end_of_input;
  }
  goto after_value;

root_end:
  if (tok >= tape_end) return {TOVREL_SUCCESS, 0};
  c = tovrel_token_byte(json, tok);
  error = TOVREL_ERROR_UNEXPECTED_TOKEN;
  goto refused;

unterminated_string:
  // No closing quote (stage 1 never leaves one open): reported at the end.
  tok = tape_end;
  error = depth >= TOVREL_MAX_DEPTH ? TOVREL_ERROR_MAX_DEPTH : TOVREL_ERROR_UNEXPECTED_TOKEN;
  goto fail;

end_of_input:
  // Every state but root_end: the input ends while a value is due or a
  // container is open.
  return {depth > 0 ? TOVREL_ERROR_UNCLOSED_CONTAINER : TOVREL_ERROR_UNEXPECTED_TOKEN, length};

refused:
  // The token at `tok` (first byte `c`) is refused with `error`; one that
  // starts a value reserves its place first. A label rather than a helper,
  // so that `c` and the sink's fields are never needed in memory.
  if (tovrel_starts_value(c) && !sink.reserve()) goto out_of_memory;
  goto fail;

out_of_memory:
  error = TOVREL_ERROR_OOM;
fail:
  return {error, tok < tape_end ? *tok : length};
}

#endif
