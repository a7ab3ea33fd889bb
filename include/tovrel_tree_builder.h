// Stage 2: one forward pass over the tape builds the node tree in document
// order. The first byte at each tape entry picks a handler; a bit mask of
// permitted token kinds checks the grammar; fixed stacks track open
// containers, so nesting costs no allocation and no recursion.
#ifndef TOVREL_TREE_BUILDER_H
#define TOVREL_TREE_BUILDER_H

#include <array>

#include "tovrel_document.h"
#include "tovrel_number.h"
#include "tovrel_string.h"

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

#define TOVREL_MAX_DEPTH 1000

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

// True when every byte of [str, limit) is JSON whitespace; true when empty.
static inline bool tovrel_is_all_whitespace(const char *str, const char *limit) {
  for (; str < limit; str++) {
    char c = *str;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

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

// Builds the tree of `json` from its tape into `doc`. True when the document
// is complete and valid; otherwise `doc` records the error code and offset.
static inline bool tovrel_stage2_build(tovrel_doc_t *doc, const char *json, const tovrel_tape_t *tape) {
  const size_t count = tape->count;
  if (count == 0) return false;
  if (!doc->nodes) {
    // A value of n nodes spans at least 2n - 1 tape entries, so a valid
    // input never needs more nodes than this.
    size_t initial = count / 2 + 1;
    void *nodes = initial <= TOVREL_MAX_NODES ? tovrel_alloc_bytes(&doc->alloc, initial * sizeof(tovrel_node_t))
                                              : nullptr;
    if (!nodes) {
      doc->error = TOVREL_ERROR_OOM;
      return false;
    }
    doc->nodes = static_cast<tovrel_node_t *>(nodes);
    doc->node_capacity = initial;
  }

  uint32_t parent_stack[TOVREL_MAX_DEPTH];
  uint8_t parent_type_stack[TOVREL_MAX_DEPTH];
  uint32_t count_stack[TOVREL_MAX_DEPTH];
  uint32_t parent_depth = 0;
  uint8_t allowed_mask = TOVREL_S_VAL;
  size_t node_idx = 0;
  size_t tape_idx = 0;
  size_t err_tape_idx = 0;
  const uint32_t *indices = tape->indices;
  const char *json_end = json + doc->json_len;
  tovrel_error_t error = TOVREL_SUCCESS;

  // A value node was filled: link it past itself and count it in its parent.
  auto finish_value = [&]() {
    doc->nodes[node_idx].next_sibling = (uint32_t)(node_idx + 1);
    if (parent_depth > 0) count_stack[parent_depth - 1]++;
    node_idx++;
  };
  // Where the current bare token ends: the next tape entry or the input's end.
  auto token_limit = [&]() { return tape_idx + 1 < count ? json + indices[tape_idx + 1] : json_end; };

  while (tape_idx < count) {
    err_tape_idx = tape_idx;
    const uint32_t pos = indices[tape_idx];
    const unsigned char c = static_cast<unsigned char>(json[pos]);
    const uint8_t handler = tovrel_dispatch_table[c];
    if (handler != TOVREL_H_COMMA && handler != TOVREL_H_COLON && handler != TOVREL_H_CLOSE &&
        !tovrel_grow_nodes(doc, node_idx + 1)) {
      error = TOVREL_ERROR_OOM;
      goto fail;
    }
    switch (handler) {
      case TOVREL_H_STRING: {
        if (!(allowed_mask & (TOVREL_S_VAL | TOVREL_S_KEY))) {
          error = tovrel_refusal(allowed_mask);
          goto fail;
        }
        const bool is_key = (allowed_mask & TOVREL_S_KEY) != 0;
        if (++tape_idx >= count) goto fail;  // no closing quote: no code yet
        if (!tovrel_parse_string_impl(doc, &doc->nodes[node_idx], json, pos, indices[tape_idx])) {
          error = doc->error;
          goto fail;
        }
        finish_value();
        tape_idx++;
        allowed_mask = is_key ? uint8_t{TOVREL_S_COL} : tovrel_get_next_mask(parent_depth, parent_type_stack);
        break;
      }
      case TOVREL_H_OPEN: {
        if (!(allowed_mask & TOVREL_S_VAL)) {
          error = tovrel_refusal(allowed_mask);
          goto fail;
        }
        if (parent_depth >= TOVREL_MAX_DEPTH) {
          error = TOVREL_ERROR_MAX_DEPTH;
          goto fail;
        }
        const tovrel_type_t type = c == '{' ? TOVREL_OBJECT : TOVREL_ARRAY;
        tovrel_node_t *node = &doc->nodes[node_idx];
        tovrel_node_set_type_len(node, type, 0);
        node->val.first_child = (uint32_t)(node_idx + 1);
        if (parent_depth > 0) count_stack[parent_depth - 1]++;
        parent_stack[parent_depth] = (uint32_t)node_idx;
        parent_type_stack[parent_depth] = (uint8_t)type;
        count_stack[parent_depth] = 0;
        parent_depth++;
        node_idx++;
        tape_idx++;
        allowed_mask = type == TOVREL_OBJECT ? TOVREL_S_KEY | TOVREL_S_OBJ_END : TOVREL_S_VAL | TOVREL_S_ARR_END;
        break;
      }
      case TOVREL_H_CLOSE: {
        const bool is_object = c == '}';
        if (!(allowed_mask & (is_object ? TOVREL_S_OBJ_END : TOVREL_S_ARR_END))) {
          // A close where a key or value is due follows a comma, a colon or nothing.
          error = (allowed_mask & (is_object ? TOVREL_S_KEY : TOVREL_S_VAL)) ? TOVREL_ERROR_TRAILING_COMMA
                                                                               : TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        if (parent_depth == 0) {
          error = TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        if (parent_type_stack[parent_depth - 1] != (is_object ? TOVREL_OBJECT : TOVREL_ARRAY)) {
          error = TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        tovrel_node_t *container = &doc->nodes[parent_stack[parent_depth - 1]];
        container->next_sibling = (uint32_t)node_idx;
        uint32_t length = count_stack[parent_depth - 1];
        if (is_object) length /= 2;
        if (length > TOVREL_MAX_LENGTH) {
          error = TOVREL_ERROR_TOO_LARGE;
          goto fail;
        }
        tovrel_node_set_type_len(container, is_object ? TOVREL_OBJECT : TOVREL_ARRAY, length);
        parent_depth--;
        tape_idx++;
        allowed_mask = tovrel_get_next_mask(parent_depth, parent_type_stack);
        break;
      }
      case TOVREL_H_COLON:
        if (!(allowed_mask & TOVREL_S_COL)) {
          error = (allowed_mask & TOVREL_S_COM) ? TOVREL_ERROR_MISSING_COMMA : TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        tape_idx++;
        allowed_mask = TOVREL_S_VAL;
        break;
      case TOVREL_H_COMMA:
        if (!(allowed_mask & TOVREL_S_COM)) {
          error = (allowed_mask & TOVREL_S_COL) ? TOVREL_ERROR_MISSING_COLON : TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        if (parent_depth == 0) {
          error = TOVREL_ERROR_UNEXPECTED_TOKEN;
          goto fail;
        }
        tape_idx++;
        allowed_mask = parent_type_stack[parent_depth - 1] == TOVREL_OBJECT ? TOVREL_S_KEY : TOVREL_S_VAL;
        break;
      case TOVREL_H_TRUE:
      case TOVREL_H_FALSE:
      case TOVREL_H_NULL: {
        if (!(allowed_mask & TOVREL_S_VAL)) {
          error = tovrel_refusal(allowed_mask);
          goto fail;
        }
        const char *limit = token_limit();
        tovrel_node_t *node = &doc->nodes[node_idx];
        if (handler == TOVREL_H_TRUE && tovrel_match_keyword(json + pos, limit, "true", 4)) {
          tovrel_node_set_type_len(node, TOVREL_BOOL, 0);
          node->val.b = true;
        } else if (handler == TOVREL_H_FALSE && tovrel_match_keyword(json + pos, limit, "false", 5)) {
          tovrel_node_set_type_len(node, TOVREL_BOOL, 0);
          node->val.b = false;
        } else if (handler == TOVREL_H_NULL && tovrel_match_keyword(json + pos, limit, "null", 4)) {
          tovrel_node_set_type_len(node, TOVREL_NULL, 0);
        } else {
          error = TOVREL_ERROR_INVALID_KEYWORD;
          goto fail;
        }
        finish_value();
        tape_idx++;
        allowed_mask = tovrel_get_next_mask(parent_depth, parent_type_stack);
        break;
      }
      default: {
        if (!(allowed_mask & TOVREL_S_VAL)) {
          error = tovrel_refusal(allowed_mask);
          goto fail;
        }
        error = tovrel_parse_number(doc, &doc->nodes[node_idx], json + pos, token_limit());
        if (error != TOVREL_SUCCESS) goto fail;
        finish_value();
        tape_idx++;
        allowed_mask = tovrel_get_next_mask(parent_depth, parent_type_stack);
        break;
      }
    }
  }

  if (parent_depth > 0) {
    error = TOVREL_ERROR_UNCLOSED_CONTAINER;
    goto fail;
  }
  if (allowed_mask != TOVREL_S_EOF) {
    error = tovrel_refusal(allowed_mask);
    goto fail;
  }
  doc->node_count = node_idx;
  doc->is_valid = true;
  doc->root.doc = doc;
  doc->root.node_idx = 0;
  return true;

fail:
  doc->is_valid = false;
  if (error == TOVREL_SUCCESS) {
    error = parent_depth >= TOVREL_MAX_DEPTH ? TOVREL_ERROR_MAX_DEPTH : TOVREL_ERROR_UNEXPECTED_TOKEN;
  }
  doc->error = error;
  doc->error_offset = tape_idx < count ? indices[err_tape_idx] : doc->json_len;
  return false;
}

#endif
