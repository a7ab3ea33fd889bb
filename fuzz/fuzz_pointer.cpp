// JSON Pointer. The input is a pointer, a NUL byte and a JSON text (with no
// NUL byte, all of it is the pointer into a fixed document).
// tovrel_pointer_get names the same node as a resolver written from RFC 6901
// that walks the tree with the iterator: "~1" is a slash and "~0" a tilde in
// one left-to-right pass, any other tilde is literal; an object step takes
// the first member with the key; an array step takes digits with no leading
// zero, up to the largest container length.
#include "fuzz_support.h"

namespace {

const char fixed_document[] =
    "{\"a\":[10,{\"b~c/d\":true,\"\":[null,[]]},\"x\"],\"a\":1,\"m~1\":{\"0\":0,\"01\":1},\"\\u0000k\":2,"
    "\"~\":[0,1,2,3,4,5,6,7,8,9,10,11]}";

std::string unescaped(const std::string &token) {
  std::string out;
  for (size_t i = 0; i < token.size(); i++) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '1' ? '/' : '~';
      i++;
    } else {
      out += token[i];
    }
  }
  return out;
}

// The index an array token names, or false.
bool array_index(const std::string &token, size_t *index) {
  if (token.empty() || token.size() > 8 || (token[0] == '0' && token.size() > 1)) return false;
  size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value > TOVREL_MAX_LENGTH) return false;
  *index = value;
  return true;
}

tovrel_val_t step(tovrel_val_t current, const std::string &token) {
  const tovrel_type_t type = tovrel_get_type(current);
  size_t index = 0;
  if (type == TOVREL_ARRAY && !array_index(token, &index)) return tovrel_make_null_handle();
  if (type != TOVREL_ARRAY && type != TOVREL_OBJECT) return tovrel_make_null_handle();
  tovrel_iter_t it = tovrel_iter_init(current);
  for (size_t position = 0; tovrel_iter_next(&it); position++) {
    if (type == TOVREL_ARRAY && position == index) return it.value;
    if (type == TOVREL_OBJECT && std::string(tovrel_str(it.key), tovrel_str_len(it.key)) == token) return it.value;
  }
  return tovrel_make_null_handle();
}

tovrel_val_t resolve(tovrel_val_t root, const std::string &pointer) {
  if (pointer.empty()) return root;
  if (pointer[0] != '/') return tovrel_make_null_handle();
  tovrel_val_t current = root;
  size_t start = 1;
  while (current.doc) {
    const size_t slash = pointer.find('/', start);
    const size_t end = slash == std::string::npos ? pointer.size() : slash;
    current = step(current, unescaped(pointer.substr(start, end - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return current;
}

std::string describe(tovrel_val_t v) {
  if (!v.doc) return "the null handle";
  return "node " + std::to_string(v.node_idx) + ": " + fuzz_text(fuzz_read(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  const std::string pointer = input.substr(0, nul);
  const std::string text = nul == std::string::npos ? std::string(fixed_document) : input.substr(nul + 1);
  FuzzDoc doc(tovrel_parse(text.data(), text.size()));
  if (!doc->is_valid) return 0;
  const tovrel_val_t expected = resolve(doc->root, pointer);
  const tovrel_val_t actual = tovrel_pointer_get(doc->root, pointer.c_str());
  if (expected.doc != actual.doc || expected.node_idx != actual.node_idx) {
    fuzz_fault("tovrel_pointer_get(" + fuzz_quote_bytes(pointer) + ") in " + fuzz_quote_bytes(text),
               describe(expected), describe(actual));
  }
  return 0;
}
