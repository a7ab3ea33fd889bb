// Deep copy and merge patch, against peers, in one run:
//  - clone: each parsed corpus file copied whole into a new document
//    (tovrel_clone_val into a fresh document; RapidJSON's CopyFrom into a
//    fresh Document; nlohmann's copy constructor);
//  - merge: a realistic patch (see make_patch) applied to each file's main
//    object, against nlohmann's merge_patch, the one peer that has it. Each
//    iteration patches a fresh target of each library, one after the other
//    (see bench_merge_pair); only the patch calls are timed;
//  - insertion: an object of up to 100,000 members built by merging a patch
//    that adds every key to an empty object, and by cloning that object,
//    against nlohmann's merge_patch into {} and RapidJSON's CopyFrom, to show
//    how member insertion scales (interleaved rounds);
//  - targets: deep copy against RapidJSON on the geometric mean, merge patch
//    against nlohmann on the worst file.
//
// Usage: tovrel_bench_transform [Google Benchmark flags] [--insertion-max=N] [file...]
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "tovrel.h"

namespace {

using tovrel_bench::CorpusFile;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- deep copy ------------------------------------------------------------

struct Source {
  const CorpusFile *file;
  tovrel_doc_t *tovrel = nullptr;
  rapidjson::Document rapidjson;
  nlohmann::json nlohmann;

  explicit Source(const CorpusFile *f) : file(f) {}
  Source(const Source &) = delete;
  ~Source() { tovrel_doc_free(tovrel); }

  bool parse_all() {
    const std::string &text = file->text;
    tovrel = tovrel_parse(text.data(), text.size());
    if (!tovrel || !tovrel->is_valid) return false;
    rapidjson.Parse(text.data(), text.size());
    nlohmann = nlohmann::json::parse(text, nullptr, false);
    return !rapidjson.HasParseError() && !nlohmann.is_discarded();
  }
};

void bench_clone_tovrel(benchmark::State &state, Source *s) {
  for (auto _ : state) {
    tovrel_doc_t *copy = tovrel_doc_new();
    tovrel_val_t root = tovrel_clone_val(copy, s->tovrel->root);
    if (!root.doc) {
      state.SkipWithError("tovrel_clone_val failed");
      tovrel_doc_free(copy);
      break;
    }
    copy->root = root;
    benchmark::DoNotOptimize(copy->root);
    tovrel_doc_free(copy);
  }
}

void bench_clone_rapidjson(benchmark::State &state, Source *s) {
  for (auto _ : state) {
    rapidjson::Document copy;
    copy.CopyFrom(s->rapidjson, copy.GetAllocator());
    benchmark::DoNotOptimize(copy);
  }
}

void bench_clone_nlohmann(benchmark::State &state, Source *s) {
  for (auto _ : state) {
    nlohmann::json copy = s->nlohmann;
    benchmark::DoNotOptimize(copy);
  }
}

// ---- merge patch -----------------------------------------------------------

// Values of more than this many nodes are the bulk of a document, not
// settings: a patch that replaced or removed one would mostly measure how a
// peer releases the old value.
constexpr size_t small_value_nodes = 32;

size_t nodes_up_to(const nlohmann::ordered_json &v, size_t limit) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto &child : v) {
      if (n > limit) break;
      n += nodes_up_to(child, limit - n);
    }
  }
  return n;
}

bool small_enough_to_replace(const nlohmann::ordered_json &v) {
  return nodes_up_to(v, small_value_nodes) <= small_value_nodes;
}

// A replacement for a scalar that keeps its type where it has one.
nlohmann::ordered_json changed_scalar(const nlohmann::ordered_json &v) {
  if (v.is_string()) return "patched value";
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() + 1;
  return "now set";
}

// An update of one record: its first scalar member changed, its last member
// removed, one member added.
nlohmann::ordered_json record_patch(const nlohmann::ordered_json &record) {
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  for (const auto &member : record.items()) {
    if (!member.value().is_structured()) {
      patch[member.key()] = changed_scalar(member.value());
      break;
    }
  }
  if (record.size() > 1) {
    const auto last = --record.end();
    if (!patch.contains(last.key()) && small_enough_to_replace(last.value())) patch[last.key()] = nullptr;
  }
  patch["patched_by"] = "bench";
  return patch;
}

// The patch a user might send to update a document: four members changed
// (nested objects merged one level deep, small arrays and scalars replaced),
// the next small one removed, and a new member with a small object added.
// Large arrays and values are neither replaced nor removed.
nlohmann::ordered_json make_patch(const nlohmann::ordered_json &target) {
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  int changed = 0;
  for (const auto &member : target.items()) {
    const auto &v = member.value();
    if (!v.is_object() && !small_enough_to_replace(v)) continue;
    if (changed == 4) {
      if (!small_enough_to_replace(v)) continue;
      patch[member.key()] = nullptr;
      break;
    }
    if (v.is_object()) {
      patch[member.key()] = record_patch(v);
    } else if (v.is_array()) {
      patch[member.key()] = nlohmann::ordered_json::parse(R"([1,"two",{"three":3}])");
    } else {
      patch[member.key()] = changed_scalar(v);
    }
    changed++;
  }
  patch["patch_note"] = nlohmann::ordered_json::parse(R"({"author":"bench","revision":2,"tags":["a","b"]})");
  return patch;
}

// The object a patch applies to: the root, or the first element of an
// array root. Null when neither is an object.
const nlohmann::ordered_json *patch_target(const nlohmann::ordered_json &root) {
  if (root.is_object()) return &root;
  if (root.is_array() && !root.empty() && root[0].is_object()) return &root[0];
  return nullptr;
}

struct MergeCase {
  const CorpusFile *file;
  bool target_is_element;  // the target is root[0], not the root
  std::string patch_text;
  tovrel_doc_t *tovrel_patch = nullptr;
  nlohmann::json nlohmann_target;  // the pristine document, copied per iteration
  nlohmann::json nlohmann_patch;

  MergeCase(const CorpusFile *f, bool element, std::string patch)
      : file(f), target_is_element(element), patch_text(std::move(patch)) {}
  MergeCase(const MergeCase &) = delete;
  ~MergeCase() { tovrel_doc_free(tovrel_patch); }
};

// Seconds one tovrel merge takes on a freshly parsed target, or a negative
// number when the target was not patched in place.
double time_merge_tovrel(const MergeCase *m) {
  const std::string &text = m->file->text;
  tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
  tovrel_val_t target = m->target_is_element ? tovrel_get_index(doc->root, 0) : doc->root;
  const auto start = Clock::now();
  tovrel_val_t merged = tovrel_merge_patch(target, m->tovrel_patch->root);
  const double seconds = seconds_since(start);
  const bool in_place = merged.doc == doc && merged.node_idx == target.node_idx;
  tovrel_doc_free(doc);
  return in_place ? seconds : -1;
}

// Seconds one nlohmann merge takes on a fresh copy of the pristine document.
double time_merge_nlohmann(const MergeCase *m) {
  nlohmann::json doc = m->nlohmann_target;
  nlohmann::json &target = m->target_is_element ? doc[0] : doc;
  const auto start = Clock::now();
  target.merge_patch(m->nlohmann_patch);
  const double seconds = seconds_since(start);
  benchmark::DoNotOptimize(target);
  return seconds;
}

// Seconds one merge of `library` takes, timed after an untimed one: each
// merge allocates and frees, and after the other library's frees the first
// one pays for the heap that library left (glibc sorting its freed blocks on
// the next large request). The untimed merge settles the heap as that
// library's previous merge would. Negative when a target was not patched.
double time_settled_merge(const MergeCase *m, bool tovrel) {
  if (!tovrel) {
    time_merge_nlohmann(m);
    return time_merge_nlohmann(m);
  }
  return time_merge_tovrel(m) < 0 ? -1 : time_merge_tovrel(m);
}

// Both libraries' merges in one loop: each iteration times one merge of
// each library (see time_settled_merge), each right after the making of its
// own fresh target, the library that goes first alternating between
// iterations. A merge lasts microseconds just after megabytes of target were
// made, so its time follows what the other cores do to the shared cache and
// memory; side by side, the two libraries meet the same load, where separate
// benchmarks would meet it minutes apart. The iteration time is the sum of
// the two; the counters hold each library's share, which the reporter below
// files as that library's time.
void bench_merge_pair(benchmark::State &state, MergeCase *m) {
  double tovrel_seconds = 0, nlohmann_seconds = 0;
  bool tovrel_first = true;
  for (auto _ : state) {
    const double first = time_settled_merge(m, tovrel_first);
    const double second = time_settled_merge(m, !tovrel_first);
    const double mine = tovrel_first ? first : second;
    if (mine < 0) {
      state.SkipWithError("the target was not patched in place");
      break;
    }
    tovrel_seconds += mine;
    nlohmann_seconds += tovrel_first ? second : first;
    state.SetIterationTime(first + second);
    tovrel_first = !tovrel_first;
  }
  state.counters["tovrel_s"] = benchmark::Counter(tovrel_seconds, benchmark::Counter::kAvgIterations);
  state.counters["nlohmann_s"] = benchmark::Counter(nlohmann_seconds, benchmark::Counter::kAvgIterations);
}

// Files each repetition of a merge pair as two runs, merge/tovrel/<file> and
// merge/nlohmann/<file>, each with its library's seconds per merge, so that
// the tables treat them as any other benchmark's.
class MergePairReporter : public tovrel_bench::RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> filed;
    for (const Run &run : runs) {
      const std::string &name = run.run_name.function_name;
      if (run.run_type != Run::RT_Iteration || run.error_occurred || name.rfind(pair_prefix, 0) != 0) {
        filed.push_back(run);
        continue;
      }
      const std::string file = name.substr(sizeof pair_prefix - 1);
      filed.push_back(share_of(run, "tovrel", file));
      filed.push_back(share_of(run, "nlohmann", file));
    }
    RatioReporter::ReportRuns(filed);
  }

  static constexpr char pair_prefix[] = "merge/pair/";

 private:
  static Run share_of(const Run &pair, const std::string &library, const std::string &file) {
    Run run = pair;
    run.run_name.function_name = "merge/" + library + "/" + file;
    run.real_accumulated_time = pair.counters.at(library + "_s").value * static_cast<double>(pair.iterations);
    return run;
  }
};

// Iterations per repetition: each makes four fresh targets, untimed, so a
// fixed count keeps the untimed part of large files bounded.
int merge_iterations(size_t bytes) {
  return static_cast<int>(std::clamp<size_t>(25'000'000 / std::max<size_t>(bytes, 1), 20, 2500));
}

// ---- member insertion ------------------------------------------------------

std::string object_of(size_t members) {
  std::string text = "{";
  for (size_t i = 0; i < members; i++) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The four ways to build an n-member object, each timed once per call.
enum Insertion { tovrel_merge, tovrel_clone, nlohmann_merge, rapidjson_copy, insertion_kinds };
const char *const insertion_names[insertion_kinds] = {"tovrel merge patch", "tovrel clone", "nlohmann merge_patch",
                                                      "rapidjson CopyFrom"};

struct InsertionSources {
  std::string text;
  tovrel_doc_t *tovrel;
  nlohmann::json nlohmann;
  rapidjson::Document rapidjson;

  explicit InsertionSources(size_t members) : text(object_of(members)) {
    tovrel = tovrel_parse(text.data(), text.size());
    nlohmann = nlohmann::json::parse(text);
    rapidjson.Parse(text.data(), text.size());
  }
  InsertionSources(const InsertionSources &) = delete;
  ~InsertionSources() { tovrel_doc_free(tovrel); }
};

// Seconds one build of `kind` takes, or a negative number when the object
// built lacks members.
double time_insertion(Insertion kind, const InsertionSources &s, size_t members) {
  auto start = Clock::now();
  double seconds = -1;
  switch (kind) {
    case tovrel_merge: {
      tovrel_doc_t *target = tovrel_parse("{}", 2);
      start = Clock::now();
      tovrel_val_t merged = tovrel_merge_patch(target->root, s.tovrel->root);
      seconds = seconds_since(start);
      if (tovrel_size(merged) != members) seconds = -1;
      tovrel_doc_free(target);
      break;
    }
    case tovrel_clone: {
      tovrel_doc_t *copy = tovrel_doc_new();
      start = Clock::now();
      tovrel_val_t cloned = tovrel_clone_val(copy, s.tovrel->root);
      seconds = seconds_since(start);
      if (tovrel_size(cloned) != members) seconds = -1;
      tovrel_doc_free(copy);
      break;
    }
    case nlohmann_merge: {
      nlohmann::json target = nlohmann::json::object();
      start = Clock::now();
      target.merge_patch(s.nlohmann);
      seconds = seconds_since(start);
      if (target.size() != members) seconds = -1;
      break;
    }
    case rapidjson_copy: {
      rapidjson::Document copy;
      start = Clock::now();
      copy.CopyFrom(s.rapidjson, copy.GetAllocator());
      seconds = seconds_since(start);
      if (copy.MemberCount() != members) seconds = -1;
      break;
    }
    default:
      break;
  }
  return seconds;
}

// Median and fastest of `rounds` rounds, each of which times every kind
// once in turn, so that a load change on the machine reaches every kind
// alike. Each timed build follows an untimed one of the same kind, and each
// round starts one kind further on: at 100,000 members the kind that follows
// another library's build runs measurably slower even so (megabytes of that
// library's blocks were just freed), and the rotation spreads that over all.
struct InsertionTimes {
  double median[insertion_kinds];
  double fastest[insertion_kinds];
};

InsertionTimes insertion_times(size_t members, int rounds) {
  InsertionSources sources(members);
  std::vector<std::vector<double>> samples(insertion_kinds);
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < insertion_kinds; i++) {
      const int kind = (r + i) % insertion_kinds;
      time_insertion(static_cast<Insertion>(kind), sources, members);
      samples[kind].push_back(time_insertion(static_cast<Insertion>(kind), sources, members));
    }
  }
  InsertionTimes t{};
  for (int kind = 0; kind < insertion_kinds; kind++) {
    const auto &k = samples[kind];
    const bool complete = std::all_of(k.begin(), k.end(), [](double s) { return s >= 0; });
    t.median[kind] = complete ? tovrel_bench::median_of(k) : -1;
    t.fastest[kind] = complete ? *std::min_element(k.begin(), k.end()) : -1;
  }
  return t;
}

// Times at 1,000, 10,000 and 100,000 members (up to `largest`), then how
// much longer ten times the members takes: 10 is linear, 100 quadratic. A
// build of 100,000 members lasts a few milliseconds, about a time slice of a
// busy machine, so the fastest round is shown beside the median.
void print_insertion(size_t largest) {
  constexpr int rounds = 12;  // each kind first in three rounds
  std::printf("\n### Member insertion: an object of n members built by merge patch into {}, by "
              "tovrel_clone_val and by the peers (ms; median of %d interleaved rounds, fastest in "
              "brackets)\n\n| n |",
              rounds);
  for (const char *name : insertion_names) std::printf(" %s |", name);
  std::printf("\n|---:|---:|---:|---:|---:|\n");
  std::vector<InsertionTimes> rows;
  std::vector<size_t> sizes;
  for (size_t n = 1000; n <= largest; n *= 10) {
    rows.push_back(insertion_times(n, rounds));
    sizes.push_back(n);
    std::printf("| %zu |", n);
    for (int kind = 0; kind < insertion_kinds; kind++) {
      const InsertionTimes &t = rows.back();
      if (t.median[kind] < 0) {
        std::printf(" incomplete |");
      } else {
        std::printf(" %.2f (%.2f) |", 1e3 * t.median[kind], 1e3 * t.fastest[kind]);
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (rows.size() < 2) return;
  std::printf("\n### Scaling: time for %zu members over time for %zu (10 = linear; target at most 12 "
              "for tovrel; from medians, from fastest rounds in brackets)\n\n|",
              sizes.back(), sizes[sizes.size() - 2]);
  for (const char *name : insertion_names) std::printf(" %s |", name);
  std::printf("\n|---:|---:|---:|---:|\n|");
  const InsertionTimes &small = rows[rows.size() - 2], &large = rows.back();
  for (int kind = 0; kind < insertion_kinds; kind++) {
    if (small.median[kind] > 0 && large.median[kind] > 0) {
      std::printf(" %.1f (%.1f) |", large.median[kind] / small.median[kind], large.fastest[kind] / small.fastest[kind]);
    } else {
      std::printf(" - |");
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- targets ---------------------------------------------------------------

// Deep copy against RapidJSON on the geometric mean, merge patch against
// nlohmann on the file where tovrel does worst; both should be at least 1.
void print_targets(const tovrel_bench::RatioReporter &reporter, const std::vector<std::string> &files,
                   const std::vector<std::string> &merge_files) {
  double log_sum = 0;
  int counted = 0;
  for (const auto &file : files) {
    const double mine = reporter.seconds("clone", "tovrel", file);
    const double theirs = reporter.seconds("clone", "rapidjson", file);
    if (mine <= 0 || theirs <= 0) continue;
    log_sum += std::log(theirs / mine);
    counted++;
  }
  double worst = 0;
  std::string worst_file = "-";
  for (const auto &file : merge_files) {
    const double mine = reporter.seconds("merge", "tovrel", file);
    const double theirs = reporter.seconds("merge", "nlohmann", file);
    if (mine <= 0 || theirs <= 0) continue;
    if (worst_file == "-" || theirs / mine < worst) {
      worst = theirs / mine;
      worst_file = file;
    }
  }
  std::printf("\n### Targets (ratio = tovrel speed / peer speed; each should be at least 1)\n\n");
  std::printf("| measure | ratio |\n|---|---:|\n");
  std::printf("| deep copy / RapidJSON CopyFrom, geometric mean of %d files | %.2f |\n", counted,
              counted ? std::exp(log_sum / counted) : 0.0);
  std::printf("| merge patch / nlohmann merge_patch, lowest file (%s) | %.2f |\n", worst_file.c_str(), worst);
  std::fflush(stdout);
}

// Takes --insertion-max=N out of the arguments (default 100,000; 0 skips).
size_t take_insertion_max(std::vector<std::string> &args) {
  size_t largest = 100000;
  const std::string flag = "--insertion-max=";
  for (auto it = args.begin(); it != args.end();) {
    if (it->rfind(flag, 0) == 0) {
      largest = std::stoul(it->substr(flag.size()));
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  return largest;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args = tovrel_bench::initialize(argc, argv);
  const size_t insertion_max = take_insertion_max(args);
  const std::vector<CorpusFile> corpus = tovrel_bench::load_corpus(args);
  MergePairReporter reporter("tovrel", {"merge"});
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::unique_ptr<MergeCase>> merges;
  std::vector<std::string> files, merge_files;
  std::printf("Patches:\n");
  for (const auto &file : corpus) {
    auto s = std::make_unique<Source>(&file);
    if (!s->parse_all()) {
      std::fprintf(stderr, "%s: a library rejected the file; left out\n", file.name.c_str());
      continue;
    }
    files.push_back(file.name);
    reporter.set_bytes("clone", file.name, static_cast<double>(file.text.size()));
    benchmark::RegisterBenchmark(("clone/tovrel/" + file.name).c_str(), bench_clone_tovrel, s.get());
    benchmark::RegisterBenchmark(("clone/rapidjson/" + file.name).c_str(), bench_clone_rapidjson, s.get());
    benchmark::RegisterBenchmark(("clone/nlohmann/" + file.name).c_str(), bench_clone_nlohmann, s.get());

    const auto ordered = nlohmann::ordered_json::parse(file.text);
    const nlohmann::ordered_json *target = patch_target(ordered);
    if (target) {
      auto m = std::make_unique<MergeCase>(&file, target != &ordered, make_patch(*target).dump());
      m->tovrel_patch = tovrel_parse(m->patch_text.data(), m->patch_text.size());
      m->nlohmann_target = s->nlohmann;
      m->nlohmann_patch = nlohmann::json::parse(m->patch_text);
      std::printf("- %s (%s): %s\n", file.name.c_str(), m->target_is_element ? "root[0]" : "root",
                  m->patch_text.size() > 400 ? (m->patch_text.substr(0, 400) + "...").c_str() : m->patch_text.c_str());
      merge_files.push_back(file.name);
      int iterations = merge_iterations(file.text.size());
      benchmark::RegisterBenchmark((MergePairReporter::pair_prefix + file.name).c_str(), bench_merge_pair, m.get())
          ->Iterations(iterations)
          ->UseManualTime();
      merges.push_back(std::move(m));
    } else {
      std::printf("- %s: neither the root nor its first element is an object; no merge patch\n",
                  file.name.c_str());
    }
    sources.push_back(std::move(s));
  }
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table("clone", files, {"tovrel", "rapidjson", "nlohmann"},
                       "Deep copy of the whole document, tovrel_clone_val against peers (MB/s of input; "
                       "ratio = tovrel speed / peer speed)");
  reporter.print_table("merge", merge_files, {"tovrel", "nlohmann"},
                       "Merge patch of the patch above, tovrel_merge_patch against nlohmann merge_patch "
                       "(microseconds per patch; ratio = tovrel speed / peer speed)");
  print_targets(reporter, files, merge_files);
  if (insertion_max) print_insertion(insertion_max);
  benchmark::Shutdown();
  return 0;
}
