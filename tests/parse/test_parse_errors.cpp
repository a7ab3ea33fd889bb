// Grammar verdicts: every row of the transition table, with code and offset.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct ErrorCase {
  const char *text;
  tovrel_error_t error;  // TOVREL_SUCCESS: the text is valid
  size_t offset;
};

void expect_verdict(const std::string &text, tovrel_error_t error, size_t offset) {
  ExactBuffer buf(text);
  tovrel_doc_t *doc = tovrel_parse(buf.data(), buf.size());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->error, error) << "[" << text << "] " << tovrel_error_string(doc->error);
  EXPECT_EQ(doc->is_valid, error == TOVREL_SUCCESS) << "[" << text << "]";
  EXPECT_EQ(doc->error_offset, offset) << "[" << text << "]";
  if (error != TOVREL_SUCCESS) {
    EXPECT_EQ(doc->root.doc, nullptr);
  }
  tovrel_doc_free(doc);
}

constexpr tovrel_error_t OK = TOVREL_SUCCESS;
constexpr tovrel_error_t UNEXPECTED = TOVREL_ERROR_UNEXPECTED_TOKEN;
constexpr tovrel_error_t TRAILING = TOVREL_ERROR_TRAILING_COMMA;
constexpr tovrel_error_t COLON = TOVREL_ERROR_MISSING_COLON;
constexpr tovrel_error_t COMMA = TOVREL_ERROR_MISSING_COMMA;

const ErrorCase kTransitions[] = {
    // A value is due: at the start, after a colon, after a comma in an array.
    {"\"a\"", OK, 0}, {"{}", OK, 0}, {"[]", OK, 0}, {"}", UNEXPECTED, 0}, {"]", TRAILING, 0},
    {":", UNEXPECTED, 0}, {",", UNEXPECTED, 0}, {"true", OK, 0}, {"{\"a\":}", UNEXPECTED, 5},
    {"{\"a\":]", TRAILING, 5}, {"[1,]", TRAILING, 3}, {"[1,}", UNEXPECTED, 3},
    // A key is due: after a comma in an object.
    {"{\"a\":1,}", TRAILING, 7}, {"{\"a\":1,{", UNEXPECTED, 7}, {"{\"a\":1,[", UNEXPECTED, 7},
    {"{\"a\":1,]", UNEXPECTED, 7}, {"{\"a\":1,:", UNEXPECTED, 7}, {"{\"a\":1,,", UNEXPECTED, 7},
    {"{\"a\":1,2", UNEXPECTED, 7}, {"{\"a\":1,null", UNEXPECTED, 7},
    // A colon is due: after a key.
    {"{\"a\" \"b\"}", COLON, 5}, {"{\"a\" {}}", COLON, 5}, {"{\"a\" []}", COLON, 5}, {"{\"a\" }", UNEXPECTED, 5},
    {"{\"a\" ]", UNEXPECTED, 5}, {"{\"a\" ,", COLON, 5}, {"{\"a\" 1}", COLON, 5}, {"{\"a\" false}", COLON, 5},
    // After a value in an object.
    {"{\"a\":1 \"b\":2}", COMMA, 7}, {"{\"a\":1 {", COMMA, 7}, {"{\"a\":1 [", COMMA, 7}, {"{\"a\":1 ]", UNEXPECTED, 7},
    {"{\"a\":1 :", COMMA, 7}, {"{\"a\":1 2", COMMA, 7}, {"{\"a\":1, \"b\":2}", OK, 0},
    // After a value in an array.
    {"[1 2]", COMMA, 3}, {"[1 \"a\"]", COMMA, 3}, {"[1 {}]", COMMA, 3}, {"[1 []]", COMMA, 3},
    {"[1 }", UNEXPECTED, 3}, {"[1 :", COMMA, 3}, {"[1 true]", COMMA, 3},
    // After an opening brace.
    {"{{", UNEXPECTED, 1}, {"{[", UNEXPECTED, 1}, {"{]", UNEXPECTED, 1}, {"{:", UNEXPECTED, 1},
    {"{,", UNEXPECTED, 1}, {"{1:2}", UNEXPECTED, 1}, {"{true:1}", UNEXPECTED, 1},
    // After an opening bracket.
    {"[}", UNEXPECTED, 1}, {"[:", UNEXPECTED, 1}, {"[,", UNEXPECTED, 1}, {"[[{}]]", OK, 0},
    // The root is complete.
    {"1 2", UNEXPECTED, 2}, {"{} \"a\"", UNEXPECTED, 3}, {"{}{}", UNEXPECTED, 2}, {"[][]", UNEXPECTED, 2},
    {"{}}", UNEXPECTED, 2}, {"[]]", UNEXPECTED, 2}, {"1:", UNEXPECTED, 1}, {"1,", UNEXPECTED, 1},
    {"{\"a\":1} x", UNEXPECTED, 8}, {"null null", UNEXPECTED, 5},
    // The input ends early.
    {"[1,2", TOVREL_ERROR_UNCLOSED_CONTAINER, 4}, {"[", TOVREL_ERROR_UNCLOSED_CONTAINER, 1},
    {"{\"a\":", TOVREL_ERROR_UNCLOSED_CONTAINER, 5}, {"{\"a\":1,", TOVREL_ERROR_UNCLOSED_CONTAINER, 7},
    {"", TOVREL_ERROR_EMPTY_INPUT, 0}, {" \n\r\t ", TOVREL_ERROR_EMPTY_INPUT, 5}, {"\"ab", UNEXPECTED, 3},
    {"[\"a\\", UNEXPECTED, 4},
    // Keywords.
    {"truex", TOVREL_ERROR_INVALID_KEYWORD, 0}, {"nul", TOVREL_ERROR_INVALID_KEYWORD, 0},
    {"fals", TOVREL_ERROR_INVALID_KEYWORD, 0}, {"[tru]", TOVREL_ERROR_INVALID_KEYWORD, 1},
    {"nullnull", TOVREL_ERROR_INVALID_KEYWORD, 0}, {"[true  \t\n]", OK, 0}, {"[false,null]", OK, 0},
    {"t", TOVREL_ERROR_INVALID_KEYWORD, 0},
    // Numbers and stray bytes.
    {"[x]", TOVREL_ERROR_INVALID_NUMBER, 1}, {"-", TOVREL_ERROR_INVALID_NUMBER, 0},
    {"[1, 01]", TOVREL_ERROR_INVALID_NUMBER, 4}, {"\x01", TOVREL_ERROR_INVALID_NUMBER, 0},
    {"[1.5 ,2]", OK, 0}, {"1\"a\"", UNEXPECTED, 1},
};

}  // namespace

TEST(ParseErrors, TransitionTable) {
  for (const ErrorCase &c : kTransitions) expect_verdict(c.text, c.error, c.offset);
}

TEST(ParseErrors, DepthLimit) {
  std::string ok = std::string(1000, '[') + "1" + std::string(1000, ']');
  expect_verdict(ok, TOVREL_SUCCESS, 0);
  std::string deep = std::string(1001, '[') + "1" + std::string(1001, ']');
  expect_verdict(deep, TOVREL_ERROR_MAX_DEPTH, 1000);
  std::string objects;
  for (int i = 0; i < 1001; i++) objects += "{\"k\":";
  expect_verdict(objects, TOVREL_ERROR_MAX_DEPTH, 1000 * 5);
}

// The member-count limit: an array of TOVREL_MAX_LENGTH elements is taken,
// one more is refused at its close. It sits inside an object, whose own
// kind and count must come back intact after the long array closes.
TEST(ParseErrors, MemberCountLimit) {
  for (const size_t n : {size_t{TOVREL_MAX_LENGTH}, size_t{TOVREL_MAX_LENGTH} + 1}) {
    std::string text = "{\"a\":1,\"b\":[0";
    text.reserve(text.size() + 2 * n + 16);
    for (size_t i = 1; i < n; i++) text += ",0";
    const size_t close = text.size();
    text += "],\"c\":{}}";
    if (n > TOVREL_MAX_LENGTH) {
      expect_verdict(text, TOVREL_ERROR_TOO_LARGE, close);
      continue;
    }
    tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
    ASSERT_TRUE(doc->is_valid);
    EXPECT_EQ(tovrel_size(doc->root), 3u);
    EXPECT_EQ(tovrel_size(tovrel_get(doc->root, "b")), n);
    EXPECT_EQ(tovrel_size(tovrel_get(doc->root, "c")), 0u);
    tovrel_doc_free(doc);
  }
}

TEST(ParseErrors, TreeShapeOfParsedContainers) {
  const char text[] = "[true,[],{}]";
  tovrel_doc_t *doc = tovrel_parse(text, sizeof text - 1);
  ASSERT_TRUE(doc->is_valid);
  ASSERT_EQ(doc->node_count, 4u);
  const tovrel_node_t *n = doc->nodes;
  EXPECT_EQ(n[0].type_and_length, (3u << 8) | TOVREL_ARRAY);
  EXPECT_EQ(n[0].val.first_child, 1u);
  EXPECT_EQ(n[0].next_sibling, 4u);
  EXPECT_EQ(n[1].next_sibling, 2u);
  EXPECT_EQ(n[2].type_and_length, uint32_t{TOVREL_ARRAY});
  EXPECT_EQ(n[2].next_sibling, 3u);
  EXPECT_EQ(n[3].type_and_length, uint32_t{TOVREL_OBJECT});
  EXPECT_EQ(n[3].next_sibling, 4u);
  tovrel_doc_free(doc);

  const char obj[] = "{\"a\":1,\"b\":[2]}";
  doc = tovrel_parse(obj, sizeof obj - 1);
  ASSERT_TRUE(doc->is_valid);
  EXPECT_EQ(doc->node_count, 6u);
  EXPECT_EQ(tovrel_node_length(&doc->nodes[0]), 2u);
  EXPECT_EQ(tovrel_node_type(&doc->nodes[1]), TOVREL_STRING);  // keys are string nodes
  tovrel_doc_free(doc);
}
