// Compact writing throughput: tovrel_stringify of each parsed corpus file
// against simdjson's to_string of its DOM (minify is the same function in
// the simdjson release measured) and RapidJSON's Writer<StringBuffer>, all in
// one run. Throughput counts tovrel's output bytes, so the ratios are plain
// time ratios; the output size of each library is listed as well, since
// number formatting differs between them.
//
// Usage: tovrel_bench_writer [Google Benchmark flags] [file...]
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <simdjson.h>

#include "bench_support.h"
#include "tovrel.h"

namespace {

using tovrel_bench::CorpusFile;

// One file parsed by every library, kept alive for the whole run: the
// benchmarks of different files are interleaved.
struct Parsed {
  const CorpusFile *file;
  tovrel_doc_t *tovrel = nullptr;
  simdjson::dom::parser simdjson_parser;
  simdjson::dom::element simdjson_root;
  rapidjson::Document rapidjson;
  size_t tovrel_bytes = 0, simdjson_bytes = 0, rapidjson_bytes = 0;

  explicit Parsed(const CorpusFile *f) : file(f) {}
  Parsed(const Parsed &) = delete;
  ~Parsed() { tovrel_doc_free(tovrel); }

  // False when a library rejects the file.
  bool parse_all() {
    const std::string &text = file->text;
    tovrel = tovrel_parse(text.data(), text.size());
    if (!tovrel || !tovrel->is_valid) return false;
    if (simdjson_parser.parse(text).get(simdjson_root)) return false;
    rapidjson.Parse(text.data(), text.size());
    return !rapidjson.HasParseError();
  }
};

std::string rapidjson_text(const rapidjson::Document &doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void bench_tovrel(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    char *text = tovrel_stringify(p->tovrel);
    if (!text) {
      state.SkipWithError("tovrel_stringify failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
}

void bench_simdjson(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    std::string text = simdjson::to_string(p->simdjson_root);
    benchmark::DoNotOptimize(text.data());
  }
}

void bench_rapidjson(benchmark::State &state, Parsed *p) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    p->rapidjson.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

// Output sizes, and two checks of tovrel's output: simdjson accepts it, and
// tovrel parsing it writes the same bytes again (a fixed point). Equality
// with simdjson's text is not expected: tovrel keeps numbers as doubles, so
// integers beyond 2^53 come out rounded where simdjson keeps them exact.
void print_outputs(const std::vector<std::unique_ptr<Parsed>> &parsed) {
  std::printf("\n### Compact output of each library (bytes)\n\n");
  std::printf("| file | input | tovrel | simdjson | rapidjson | tovrel output: accepted by simdjson, written again the same |\n");
  std::printf("|---|---:|---:|---:|---:|---|\n");
  simdjson::dom::parser checker;
  for (const auto &p : parsed) {
    char *mine = tovrel_stringify(p->tovrel);
    bool accepted = false, fixed_point = false;
    if (mine) {
      size_t length = std::strlen(mine);
      simdjson::dom::element again;
      accepted = !checker.parse(mine, length).get(again);
      tovrel_doc_t *reparsed = tovrel_parse(mine, length);
      char *second = reparsed && reparsed->is_valid ? tovrel_stringify(reparsed) : nullptr;
      fixed_point = second && std::strcmp(second, mine) == 0;
      std::free(second);
      tovrel_doc_free(reparsed);
    }
    std::free(mine);
    std::printf("| %s | %zu | %zu | %zu | %zu | %s, %s |\n", p->file->name.c_str(), p->file->text.size(),
                p->tovrel_bytes, p->simdjson_bytes, p->rapidjson_bytes, accepted ? "yes" : "NO",
                fixed_point ? "yes" : "NO");
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<CorpusFile> corpus = tovrel_bench::load_corpus(tovrel_bench::initialize(argc, argv));
  tovrel_bench::RatioReporter reporter("tovrel", {});
  std::vector<std::unique_ptr<Parsed>> parsed;
  std::vector<std::string> files;
  for (const auto &file : corpus) {
    auto p = std::make_unique<Parsed>(&file);
    if (!p->parse_all()) {
      std::fprintf(stderr, "%s: a library rejected the file; left out\n", file.name.c_str());
      continue;
    }
    char *text = tovrel_stringify(p->tovrel);
    p->tovrel_bytes = text ? std::strlen(text) : 0;
    std::free(text);
    p->simdjson_bytes = simdjson::to_string(p->simdjson_root).size();
    p->rapidjson_bytes = rapidjson_text(p->rapidjson).size();
    files.push_back(file.name);
    reporter.set_bytes("write", file.name, static_cast<double>(p->tovrel_bytes));
    benchmark::RegisterBenchmark(("write/tovrel/" + file.name).c_str(), bench_tovrel, p.get());
    benchmark::RegisterBenchmark(("write/simdjson/" + file.name).c_str(), bench_simdjson, p.get());
    benchmark::RegisterBenchmark(("write/rapidjson/" + file.name).c_str(), bench_rapidjson, p.get());
    parsed.push_back(std::move(p));
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table("write", files, {"tovrel", "simdjson", "rapidjson"},
                       "Compact writing, tovrel_stringify against peers (MB/s of tovrel's output size; "
                       "ratio = tovrel speed / peer speed)");
  print_outputs(parsed);
  benchmark::Shutdown();
  return 0;
}
