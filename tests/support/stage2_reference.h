// The reference stage 2 the tests compare the walk against: the grammar as
// a bit mask of permitted token kinds, one handler per first byte (a table
// of jump targets), the rules as the walk had them before it became named
// states. Together with the reference indexer it makes the reference parse.
#ifndef TOVREL_TEST_STAGE2_REFERENCE_H
#define TOVREL_TEST_STAGE2_REFERENCE_H

#include <array>

#include "parse/parse.h"

// Token kinds that may come next.
enum tovrel_permitted : uint8_t {
  TOVREL_S_VAL = 1,       // any value
  TOVREL_S_KEY = 2,       // an object key
  TOVREL_S_COL = 4,       // a colon
  TOVREL_S_COM = 8,       // a comma
  TOVREL_S_OBJ_END = 16,  // a closing brace
  TOVREL_S_ARR_END = 32,  // a closing bracket
  TOVREL_S_EOF = 64       // the end of input: the root value is complete
};

// The handler each first byte selects.
enum tovrel_handler : uint8_t {
  TOVREL_H_DEFAULT,  // numbers and stray bytes
  TOVREL_H_STRING,
  TOVREL_H_COMMA,
  TOVREL_H_COLON,
  TOVREL_H_OPEN,
  TOVREL_H_CLOSE,
  TOVREL_H_FALSE,
  TOVREL_H_NULL,
  TOVREL_H_TRUE
};

constexpr std::array<uint8_t, 256> tovrel_make_dispatch_table() {
  std::array<uint8_t, 256> t{};  // every byte not named below: TOVREL_H_DEFAULT
  t['"'] = TOVREL_H_STRING;
  t[','] = TOVREL_H_COMMA;
  t[':'] = TOVREL_H_COLON;
  t['['] = TOVREL_H_OPEN;
  t['{'] = TOVREL_H_OPEN;
  t[']'] = TOVREL_H_CLOSE;
  t['}'] = TOVREL_H_CLOSE;
  t['f'] = TOVREL_H_FALSE;
  t['n'] = TOVREL_H_NULL;
  t['t'] = TOVREL_H_TRUE;
  return t;
}
inline constexpr std::array<uint8_t, 256> tovrel_dispatch_table = tovrel_make_dispatch_table();

// The mask once a complete value has been read at this depth.
static inline uint8_t tovrel_get_next_mask(uint32_t parent_depth, const uint8_t *parent_type_stack) {
  if (parent_depth == 0) return TOVREL_S_EOF;
  return parent_type_stack[parent_depth - 1] == TOVREL_OBJECT ? TOVREL_S_COM | TOVREL_S_OBJ_END
                                                               : TOVREL_S_COM | TOVREL_S_ARR_END;
}

// The error for a token the mask does not permit.
static inline tovrel_error_t tovrel_refusal(uint8_t allowed_mask) {
  if (allowed_mask & TOVREL_S_COL) return TOVREL_ERROR_MISSING_COLON;
  if (allowed_mask & TOVREL_S_COM) return TOVREL_ERROR_MISSING_COMMA;
  return TOVREL_ERROR_UNEXPECTED_TOKEN;
}

// Checks that [pos, limit) is exactly `word` followed only by whitespace.
static inline bool tovrel_match_keyword(const char *pos, const char *limit, const char *word, size_t n) {
  return (size_t)(limit - pos) >= n && memcmp(pos, word, n) == 0 && tovrel_is_all_whitespace(pos + n, limit);
}

// Walks the tape of json[0, length), handing each value to `sink`.
template <typename Sink>
static inline tovrel_stage2_outcome tovrel_stage2_reference_walk(Sink &sink, const char *json, size_t length,
                                                       const tovrel_tape_t *tape) {
  const size_t count = tape->count;
  uint8_t parent_type_stack[TOVREL_MAX_DEPTH];
  uint32_t count_stack[TOVREL_MAX_DEPTH];  // for the open containers around the innermost
  // The innermost open container's child count and kind live in registers;
  // they mean something only while parent_depth is above 0.
  uint32_t inner_count = 0;
  bool inner_is_object = false;
  uint32_t parent_depth = 0;
  uint8_t allowed_mask = TOVREL_S_VAL;
  size_t tape_idx = 0;
  size_t err_tape_idx = 0;
  uint32_t pos = 0;
  unsigned char c = 0;
  const uint32_t *indices = tape->indices;
  const char *json_end = json + length;
  tovrel_error_t error = TOVREL_SUCCESS;

  // Each handler ends in its own indirect jump to the next token's handler,
  // so the branch predictor learns the grammar's patterns per handler.
  static void *const handlers[] = {&&l_default, &&l_string, &&l_comma, &&l_colon, &&l_obj_arr_start,
                                   &&l_obj_arr_end, &&l_false, &&l_null, &&l_true};
#define TOVREL_DISPATCH()                          \
  do {                                             \
    if (tape_idx >= count) goto end_of_input;      \
    err_tape_idx = tape_idx;                       \
    pos = indices[tape_idx];                       \
    c = static_cast<unsigned char>(json[pos]);     \
    goto *handlers[tovrel_dispatch_table[c]];      \
  } while (0)
#define TOVREL_FAIL(code) \
  do {                    \
    error = (code);       \
    goto fail;            \
  } while (0)
#define TOVREL_RESERVE_NODE() \
  if (!sink.reserve()) TOVREL_FAIL(TOVREL_ERROR_OOM)
#define TOVREL_SINK(call) \
  if (!(call)) TOVREL_FAIL(TOVREL_ERROR_OOM)
#define TOVREL_REQUIRE_VALUE() \
  if (!(allowed_mask & TOVREL_S_VAL)) TOVREL_FAIL(tovrel_refusal(allowed_mask))

  // The limit of the current bare token: the next tape entry or the input's end.
#define TOVREL_TOKEN_LIMIT() (tape_idx + 1 < count ? json + indices[tape_idx + 1] : json_end)

  // A value was handed over: count it in its parent and move on. A comma
  // right after it (the common case) is taken here with the checks its own
  // handler would make, which always pass.
#define TOVREL_FINISH_VALUE()                                                                     \
  do {                                                                                            \
    tape_idx++;                                                                                   \
    if (parent_depth == 0) {                                                                      \
      allowed_mask = TOVREL_S_EOF;                                                                \
      TOVREL_DISPATCH();                                                                          \
    }                                                                                             \
    inner_count++;                                                                                \
    if (tape_idx < count && json[indices[tape_idx]] == ',') {                                     \
      tape_idx++;                                                                                 \
      allowed_mask = inner_is_object ? uint8_t{TOVREL_S_KEY} : uint8_t{TOVREL_S_VAL};             \
    } else {                                                                                      \
      allowed_mask = inner_is_object ? uint8_t{TOVREL_S_COM | TOVREL_S_OBJ_END}                   \
                                     : uint8_t{TOVREL_S_COM | TOVREL_S_ARR_END};                  \
    }                                                                                             \
    TOVREL_DISPATCH();                                                                            \
  } while (0)

  TOVREL_DISPATCH();

l_string: {
  TOVREL_RESERVE_NODE();
  if (!(allowed_mask & (TOVREL_S_VAL | TOVREL_S_KEY))) TOVREL_FAIL(tovrel_refusal(allowed_mask));
  if (tape_idx + 1 >= count) {
    tape_idx++;
    goto fail;  // no closing quote: no code yet
  }
  tovrel_string_bytes str;
  error = tovrel_read_string(sink, json + pos + 1, indices[tape_idx + 1] - pos - 1, json_end, &str);
  tape_idx++;
  if (error != TOVREL_SUCCESS) goto fail;
  const bool is_key = (allowed_mask & TOVREL_S_KEY) != 0;
  TOVREL_SINK(sink.string(str.bytes, str.len, is_key));
  if (is_key) {
    // A key: its colon usually follows at once and is taken here.
    inner_count++;
    tape_idx++;
    if (tape_idx < count && json[indices[tape_idx]] == ':') {
      tape_idx++;
      allowed_mask = TOVREL_S_VAL;
    } else {
      allowed_mask = TOVREL_S_COL;
    }
    TOVREL_DISPATCH();
  }
  TOVREL_FINISH_VALUE();
}

l_obj_arr_start: {
  TOVREL_RESERVE_NODE();
  TOVREL_REQUIRE_VALUE();
  if (parent_depth >= TOVREL_MAX_DEPTH) TOVREL_FAIL(TOVREL_ERROR_MAX_DEPTH);
  const bool is_object = c == '{';
  TOVREL_SINK(sink.begin_container(is_object));
  if (parent_depth > 0) count_stack[parent_depth - 1] = inner_count + 1;
  parent_type_stack[parent_depth] = is_object ? uint8_t{TOVREL_OBJECT} : uint8_t{TOVREL_ARRAY};
  inner_count = 0;
  inner_is_object = is_object;
  parent_depth++;
  tape_idx++;
  allowed_mask = is_object ? TOVREL_S_KEY | TOVREL_S_OBJ_END : TOVREL_S_VAL | TOVREL_S_ARR_END;
  TOVREL_DISPATCH();
}

l_obj_arr_end: {
  const bool is_object = c == '}';
  if (!(allowed_mask & (is_object ? TOVREL_S_OBJ_END : TOVREL_S_ARR_END))) {
    // A close where a key or value is due follows a comma, a colon or nothing.
    TOVREL_FAIL((allowed_mask & (is_object ? TOVREL_S_KEY : TOVREL_S_VAL)) ? TOVREL_ERROR_TRAILING_COMMA
                                                                             : TOVREL_ERROR_UNEXPECTED_TOKEN);
  }
  if (parent_depth == 0) TOVREL_FAIL(TOVREL_ERROR_UNEXPECTED_TOKEN);
  if (inner_is_object != is_object) TOVREL_FAIL(TOVREL_ERROR_UNEXPECTED_TOKEN);
  uint32_t members = inner_count;
  if (is_object) members /= 2;
  if (members > TOVREL_MAX_LENGTH) TOVREL_FAIL(TOVREL_ERROR_TOO_LARGE);
  TOVREL_SINK(sink.end_container(is_object, members));
  parent_depth--;
  tape_idx++;
  if (parent_depth > 0) {
    inner_count = count_stack[parent_depth - 1];
    inner_is_object = parent_type_stack[parent_depth - 1] == TOVREL_OBJECT;
  }
  if (parent_depth > 0 && tape_idx < count && json[indices[tape_idx]] == ',') {
    tape_idx++;
    allowed_mask = inner_is_object ? TOVREL_S_KEY : TOVREL_S_VAL;
  } else {
    allowed_mask = tovrel_get_next_mask(parent_depth, parent_type_stack);
  }
  TOVREL_DISPATCH();
}

l_colon:
  if (!(allowed_mask & TOVREL_S_COL)) {
    TOVREL_FAIL((allowed_mask & TOVREL_S_COM) ? TOVREL_ERROR_MISSING_COMMA : TOVREL_ERROR_UNEXPECTED_TOKEN);
  }
  tape_idx++;
  allowed_mask = TOVREL_S_VAL;
  TOVREL_DISPATCH();

l_comma:
  if (!(allowed_mask & TOVREL_S_COM)) {
    TOVREL_FAIL((allowed_mask & TOVREL_S_COL) ? TOVREL_ERROR_MISSING_COLON : TOVREL_ERROR_UNEXPECTED_TOKEN);
  }
  if (parent_depth == 0) TOVREL_FAIL(TOVREL_ERROR_UNEXPECTED_TOKEN);
  tape_idx++;
  allowed_mask = inner_is_object ? TOVREL_S_KEY : TOVREL_S_VAL;
  TOVREL_DISPATCH();

l_true: {
  TOVREL_RESERVE_NODE();
  TOVREL_REQUIRE_VALUE();
  if (!tovrel_match_keyword(json + pos, TOVREL_TOKEN_LIMIT(), "true", 4)) TOVREL_FAIL(TOVREL_ERROR_INVALID_KEYWORD);
  TOVREL_SINK(sink.boolean(true));
  TOVREL_FINISH_VALUE();
}

l_false: {
  TOVREL_RESERVE_NODE();
  TOVREL_REQUIRE_VALUE();
  if (!tovrel_match_keyword(json + pos, TOVREL_TOKEN_LIMIT(), "false", 5)) TOVREL_FAIL(TOVREL_ERROR_INVALID_KEYWORD);
  TOVREL_SINK(sink.boolean(false));
  TOVREL_FINISH_VALUE();
}

l_null: {
  TOVREL_RESERVE_NODE();
  TOVREL_REQUIRE_VALUE();
  if (!tovrel_match_keyword(json + pos, TOVREL_TOKEN_LIMIT(), "null", 4)) TOVREL_FAIL(TOVREL_ERROR_INVALID_KEYWORD);
  TOVREL_SINK(sink.null());
  TOVREL_FINISH_VALUE();
}

l_default: {
  TOVREL_RESERVE_NODE();
  TOVREL_REQUIRE_VALUE();
  double value;
  const char *number_end;
  error = tovrel_read_number(json + pos, TOVREL_TOKEN_LIMIT(), &value, &number_end);
  // Checked here in full, not as the number step does from its end alone.
  if (error == TOVREL_SUCCESS && !tovrel_is_all_whitespace(number_end, TOVREL_TOKEN_LIMIT())) {
    error = TOVREL_ERROR_INVALID_NUMBER;
  }
  if (error != TOVREL_SUCCESS) goto fail;
  TOVREL_SINK(sink.number(json + pos, static_cast<size_t>(number_end - (json + pos)), value));
  TOVREL_FINISH_VALUE();
}

#undef TOVREL_DISPATCH
#undef TOVREL_FAIL
#undef TOVREL_RESERVE_NODE
#undef TOVREL_SINK
#undef TOVREL_REQUIRE_VALUE
#undef TOVREL_TOKEN_LIMIT
#undef TOVREL_FINISH_VALUE

end_of_input:
  if (parent_depth > 0) {
    error = TOVREL_ERROR_UNCLOSED_CONTAINER;
    goto fail;
  }
  if (allowed_mask != TOVREL_S_EOF) {
    error = tovrel_refusal(allowed_mask);
    goto fail;
  }
  return {TOVREL_SUCCESS, 0};

fail:
  if (error == TOVREL_SUCCESS) {
    error = parent_depth >= TOVREL_MAX_DEPTH ? TOVREL_ERROR_MAX_DEPTH : TOVREL_ERROR_UNEXPECTED_TOKEN;
  }
  return {error, tape_idx < count ? indices[err_tape_idx] : length};
}

// tovrel_parse_ex by the reference route: the reference indexer, then the
// reference walk with every string check. The tape and the document come as
// the entry point places them, so that both routes make the same calls to
// the hooks.
inline tovrel_doc_t *tovrel_parse_reference(const char *json, size_t length, tovrel_allocator_t *alloc) {
  if (length > 0xFFFFFFFFu) return tovrel_treeless_doc(json, length, alloc, TOVREL_ERROR_TOO_LARGE);
  tovrel_tape_t tape;
  uint32_t short_text_tape[tovrel_short_text_tape_entries];
  if (length <= tovrel_short_text_limit) {
    tovrel_tape_init_static(&tape, short_text_tape, tovrel_short_text_tape_entries);
  } else if (!tovrel_tape_init(&tape, length < 2048 ? 256 : length / 8, alloc)) {
    return tovrel_treeless_doc(json, length, alloc, TOVREL_ERROR_OOM);
  }
  if (!tovrel_stage1_avx2(json, length, &tape)) {
    tovrel_tape_free(&tape);
    return tovrel_stage1_failed_doc(json, length, alloc, TOVREL_SUCCESS);
  }
  tovrel_tape_trim(&tape);  // as the entry point trims it
  tovrel_doc_t *doc = tovrel_indexed_doc(json, length, alloc, tape.count);
  if (doc && tovrel_tree_prepare(doc, &tape)) {
    uint32_t open[TOVREL_MAX_DEPTH];
    tovrel_tree_sink sink(doc, open);
    tovrel_tree_record(doc, sink, tovrel_stage2_reference_walk(sink, json, length, &tape));
  }
  tovrel_tape_free(&tape);
  return doc;
}

#endif
