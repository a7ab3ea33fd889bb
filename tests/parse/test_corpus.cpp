// Every corpus file parses, and its tree agrees node by node with
// RapidJSON's (full-precision numbers) on types, string bytes and numbers.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace {

// Checks that every corpus JSON file parses with tovrel, and that its tree matches RapidJSON's
// value by value on types, booleans, string bytes and number bits. It also checks that reading a
// file gives the same node layout as parsing its text. corpus_files lists the files in sorted
// order, slurp reads each one's raw bytes, and compare walks both trees together. compare returns
// how many values it visited, and the first test checks that count against the document's node
// count less its keys, so no value node goes unvisited.
std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(TOVREL_CORPUS_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Comparing bit patterns makes 0.0 and -0.0 count as different, which == on doubles would call
// equal.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Walks both trees together; returns the number of values compared.
size_t compare(tovrel_val_t v, const rapidjson::Value &r, const std::string &where) {
  switch (tovrel_get_type(v)) {
    case TOVREL_NULL:
      EXPECT_TRUE(r.IsNull()) << where;
      return 1;
    case TOVREL_BOOL:
      EXPECT_TRUE(r.IsBool() && r.GetBool() == tovrel_bool(v)) << where;
      return 1;
    case TOVREL_NUMBER:
      EXPECT_TRUE(r.IsNumber()) << where;
      EXPECT_EQ(bits(tovrel_num(v)), bits(r.GetDouble())) << where << " " << tovrel_num(v);
      return 1;
    case TOVREL_STRING:
      EXPECT_TRUE(r.IsString()) << where;
      EXPECT_EQ(std::string(tovrel_str(v), tovrel_str_len(v)), std::string(r.GetString(), r.GetStringLength()))
          << where;
      return 1;
    case TOVREL_ARRAY: {
      EXPECT_TRUE(r.IsArray()) << where;
      // When the peer is not an array, r.Size() and r[i] mean nothing, so the walk stops here and
      // counts only this value.
      if (!r.IsArray()) return 1;
      EXPECT_EQ(tovrel_size(v), r.Size()) << where;
      size_t n = 1, i = 0;
      tovrel_iter_t it = tovrel_iter_init(v);
      // The loop ends at whichever side runs out first, so a size mismatch, already reported
      // above, never indexes past RapidJSON's elements.
      while (tovrel_iter_next(&it) && i < r.Size()) {
        n += compare(it.value, r[(rapidjson::SizeType)i], where + "/" + std::to_string(i));
        i++;
      }
      return n;
    }
    case TOVREL_OBJECT: {
      EXPECT_TRUE(r.IsObject()) << where;
      if (!r.IsObject()) return 1;
      EXPECT_EQ(tovrel_size(v), r.MemberCount()) << where;
      size_t n = 1;
      auto m = r.MemberBegin();
      tovrel_iter_t it = tovrel_iter_init(v);
      // Members are paired by position, so the key order must agree as well as the keys.
      while (tovrel_iter_next(&it) && m != r.MemberEnd()) {
        std::string key(tovrel_str(it.key), tovrel_str_len(it.key));
        EXPECT_EQ(key, std::string(m->name.GetString(), m->name.GetStringLength())) << where;
        n += compare(it.value, m->value, where + "/" + key);
        ++m;
      }
      return n;
    }
  }
  return 0;
}

}  // namespace

TEST(Corpus, EveryFileAgreesWithRapidJSON) {
  auto files = corpus_files();
  ASSERT_GE(files.size(), 10u);
  for (const auto &path : files) {
    std::string text = slurp(path);
    ExactBuffer exact(text);
    tovrel_doc_t *doc = tovrel_parse(exact.data(), exact.size());
    ASSERT_TRUE(doc->is_valid) << path << ": " << tovrel_error_string(doc->error) << " at " << doc->error_offset;
    rapidjson::Document peer;
    // Full precision makes RapidJSON round every number correctly, so its doubles can be held to
    // the exact bits tovrel produces.
    peer.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    ASSERT_FALSE(peer.HasParseError()) << path;
    size_t compared = compare(doc->root, peer, path.filename().string());
    // For {"a":[1]} there are 4 nodes (object, key, array, 1), and the object contributes 1 key,
    // so compare must return 3.
    EXPECT_EQ(compared, doc->node_count - [&] {
      // Keys are nodes too, but the walk counts values only.
      size_t keys = 0;
      for (size_t i = 0; i < doc->node_count; i++) {
        if (tovrel_node_type(&doc->nodes[i]) == TOVREL_OBJECT) keys += tovrel_node_length(&doc->nodes[i]);
      }
      return keys;
    }()) << path;
    tovrel_doc_free(doc);
  }
}

TEST(Corpus, ReadFileMatchesParse) {
  for (const auto &path : corpus_files()) {
    tovrel_doc_t *from_file = tovrel_read_file(path.c_str());
    ASSERT_NE(from_file, nullptr) << path;
    EXPECT_TRUE(from_file->is_valid) << path;
    std::string text = slurp(path);
    tovrel_doc_t *parsed = tovrel_parse(text.data(), text.size());
    // Only node structure is compared, because each document's strings point into a different
    // buffer.
    ASSERT_EQ(from_file->node_count, parsed->node_count) << path;
    for (size_t i = 0; i < parsed->node_count; i++) {
      ASSERT_EQ(from_file->nodes[i].type_and_length, parsed->nodes[i].type_and_length) << path << " " << i;
      ASSERT_EQ(from_file->nodes[i].next_sibling, parsed->nodes[i].next_sibling) << path << " " << i;
    }
    tovrel_doc_free(from_file);
    tovrel_doc_free(parsed);
  }
}
