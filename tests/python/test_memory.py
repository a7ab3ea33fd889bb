"""Nothing loads, dumps and to_python make outlives its result: resident
size and traced memory stay flat over many rounds, and the reference counts
of None, True and False come back to where they were."""

import gc
import json
import sys

from conftest import CORPUS, run_python

# Rounds of loads and dumps on corpus files, with the error and default paths
# on the way; prints resident and traced growth over the measured rounds
# (tracing only when asked: it slows every allocation).
ROUNDS = """
import gc, json, sys, tracemalloc
import tovrel

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

texts = [open(path, "rb").read() for path in sys.argv[3:]]
objects = [json.loads(t) for t in texts]
broken = texts[0][:-1]

def one_round():
    for text, obj in zip(texts, objects):
        tovrel.dumps(tovrel.loads(text))
        tovrel.dumps(obj, indent=1)
        tovrel.loads(text.decode())
        tovrel.parse(text).root.to_python()
    try:
        tovrel.loads(broken)
    except tovrel.JSONDecodeError:
        pass
    tovrel.dumps([{1, 2}], default=sorted)

rounds = int(sys.argv[1])
for _ in range(rounds // 10):
    one_round()
gc.collect()
before = resident()
if sys.argv[2] == "traced":
    tracemalloc.start()
traced_before = tracemalloc.get_traced_memory()[0]
for _ in range(rounds):
    one_round()
gc.collect()
print(resident() - before, tracemalloc.get_traced_memory()[0] - traced_before)
"""

SMALL_FILES = ["example_config.json", "twitter_api_compact_response.json",
               "google_maps_api_compact_response.json"]


def rounds_growth(rounds, files, traced=False):
    paths = [str(CORPUS / name) for name in files]
    result = run_python(ROUNDS, str(rounds), "traced" if traced else "plain", *paths)
    assert result.returncode == 0, result.stderr
    resident, traced = map(int, result.stdout.split())
    return resident, traced


def test_resident_size_stays_flat_over_a_hundred_thousand_rounds(corpus_files):
    resident, _ = rounds_growth(100000, SMALL_FILES[:1])
    assert resident < 1 << 20


def test_resident_size_stays_flat_over_larger_documents(corpus_files):
    resident, _ = rounds_growth(3000, SMALL_FILES)
    assert resident < 1 << 20


def test_traced_memory_stays_flat(corpus_files):
    _, traced = rounds_growth(100000, SMALL_FILES[:1], traced=True)
    assert traced < 64 << 10


def test_singleton_reference_counts_come_back(corpus_files):
    import tovrel
    data = (CORPUS / "twitter.json").read_bytes()
    obj = json.loads(data)
    # The collector would free unrelated garbage that holds them.
    gc.collect()
    gc.disable()
    try:
        counts = [sys.getrefcount(x) for x in (None, True, False)]
        for _ in range(3):
            tovrel.dumps(tovrel.loads(data))
            tovrel.dumps(obj)
            tovrel.parse(data).root.to_python()
        assert [sys.getrefcount(x) for x in (None, True, False)] == counts
    finally:
        gc.enable()
