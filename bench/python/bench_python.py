"""Python benchmark, every library timed in this one process on each corpus
file:

- loads: tovrel.loads against orjson.loads and json.loads, all on the
  file's bytes; the three results are checked equal, types included.
- dumps: tovrel.dumps against orjson.dumps (which returns bytes, tovrel a
  str) and json.dumps(ensure_ascii=False, separators=(",", ":")), all on
  the objects json.loads made of the file; tovrel's text is checked equal to
  json's.
- parse: tovrel.parse against the C function tovrel_parse it wraps, called
  through ctypes (the cost of two empty ctypes calls, measured alongside, is
  taken off), and against pysimdjson's Parser.parse.
- parse alone and a navigation task against orjson, json and pysimdjson.
  Parse alone flatters the lazy libraries (tovrel.parse, pysimdjson), which
  make Python objects only on access. The navigation task evens that out:
  from the bytes, reach the file's largest array or object by key and index,
  then add up one field that every element holds: a number where one fits,
  else the length of a string (`values()` for tovrel and for objects, plain
  iteration elsewhere, as a user would write it).

Every figure is the median of several repetitions (with
TOVREL_BENCH_ESTIMATE=fastest in the environment, the fastest one: for a
virtual machine whose host takes time slices away at random); within a
repetition the libraries run one after the other on the same file, so a load
change on the machine hits them alike. Time is the process's CPU time, so
that waiting for a core shared with other work is not counted. The garbage
collector is off while a batch is timed, as in timeit.

Usage: python bench_python.py [--module-dir DIR] [--repeat N] [--only SECTION ...] [file ...]
"""

import argparse
import gc
import json
import math
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_MODULE_DIR = ROOT / "build-py" / "python" / "module"
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus"
BATCH_SECONDS = 0.05
SECTIONS = ["loads", "dumps", "parse", "navigation"]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-dir", default=str(DEFAULT_MODULE_DIR),
                    help="directory holding the built tovrel extension module")
    ap.add_argument("--repeat", type=int, default=9, help="repetitions per measurement")
    ap.add_argument("--only", action="append", choices=SECTIONS,
                    help="run only this section (may be repeated; default: all)")
    ap.add_argument("files", nargs="*", help="JSON files (default: the whole corpus)")
    return ap.parse_args()


# ---- choosing the navigation task ------------------------------------------

MISSING = object()


def numeric(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def text(x):
    return isinstance(x, str)


def at(value, steps):
    """value[steps[0]][steps[1]]..., or MISSING."""
    for step in steps:
        if isinstance(value, dict) and step in value:
            value = value[step]
        elif isinstance(value, list) and isinstance(step, int) and step < len(value):
            value = value[step]
        else:
            return MISSING
    return value


def candidate_fields(element):
    """Field paths of one element: its keys, the keys of its nested objects,
    or index 0 of an array."""
    if isinstance(element, dict):
        for key, value in element.items():
            yield (key,)
            if isinstance(value, dict):
                for inner in value:
                    yield (key, inner)
    elif isinstance(element, list) and element:
        yield (0,)


def element_field(elements):
    """(kind, steps): the field that every element holds, a number if one
    fits ("num"), else a string ("str"); steps () for the elements
    themselves. None when nothing fits every element."""
    if all(numeric(e) for e in elements):
        return ("num", ())
    for kind, test in (("num", numeric), ("str", text)):
        for steps in candidate_fields(elements[0]):
            if all(test(at(e, steps)) for e in elements):
                return (kind, steps)
    return None


def largest_collection(value, path=()):
    """(size, path, is_object, field) of the array or object with the most
    elements (member values, for an object) that share a field."""
    if isinstance(value, list):
        elements, children = value, enumerate(value)
    elif isinstance(value, dict):
        elements, children = list(value.values()), value.items()
    else:
        return None
    best = None
    field = element_field(elements) if elements else None
    if field is not None:
        best = (len(elements), path, isinstance(value, dict), field)
    for step, child in children:
        found = largest_collection(child, path + (step,))
        if found and (best is None or found[0] > best[0]):
            best = found
    return best


# ---- the task, once per library --------------------------------------------
# Each is what a user would write for that library: reach the collection by
# key and index, then one generator expression over its elements (values()
# for tovrel and for objects).

def walk(value, path):
    for step in path:
        value = value[step]
    return value


def totals(is_object, field):
    """The summing expressions for plain Python values and for tovrel values."""
    kind, steps = field

    def each(c):
        return c.values() if is_object else c

    if not steps:
        return (lambda c: sum(each(c)),
                lambda c: sum(e.get_num() for e in c.values()))
    if len(steps) == 1:
        (a,) = steps
        if kind == "num":
            return (lambda c: sum(e[a] for e in each(c)),
                    lambda c: sum(e[a].get_num() for e in c.values()))
        return (lambda c: sum(len(e[a]) for e in each(c)),
                lambda c: sum(len(e[a].get_str()) for e in c.values()))
    a, b = steps
    if kind == "num":
        return (lambda c: sum(e[a][b] for e in each(c)),
                lambda c: sum(e[a][b].get_num() for e in c.values()))
    return (lambda c: sum(len(e[a][b]) for e in each(c)),
            lambda c: sum(len(e[a][b].get_str()) for e in c.values()))


def make_tasks(tovrel, orjson, simdjson, path, is_object, field):
    parser = simdjson.Parser()
    plain, mine = totals(is_object, field)
    return {
        "tovrel": lambda data: mine(walk(tovrel.parse(data).root, path)),
        "orjson": lambda data: plain(walk(orjson.loads(data), path)),
        "json": lambda data: plain(walk(json.loads(data), path)),
        "pysimdjson": lambda data: plain(walk(parser.parse(data), path)),
    }


def make_parsers(tovrel, orjson, simdjson):
    parser = simdjson.Parser()

    def parse_tovrel(data):
        doc = tovrel.parse(data)
        if not doc.is_valid:
            raise RuntimeError(doc.error)
        return doc

    return {
        "tovrel": parse_tovrel,
        "orjson": orjson.loads,
        "json": json.loads,
        # One parser reused, as its documentation advises; the result is
        # dropped before the next call, which the reuse requires.
        "pysimdjson": parser.parse,
    }


# ---- timing ----------------------------------------------------------------

def calls_per_batch(fn, data):
    """Calls that take about BATCH_SECONDS, so that timer overhead is noise."""
    n = 1
    while True:
        start = time.process_time()
        for _ in range(n):
            fn(data)
        elapsed = time.process_time() - start
        if elapsed >= BATCH_SECONDS / 4 or n >= 1 << 20:
            return max(1, int(n * BATCH_SECONDS / max(elapsed, 1e-9)))
        n *= 4


# How a function's repetitions become one figure (see the module docstring).
ESTIMATE = min if os.environ.get("TOVREL_BENCH_ESTIMATE") == "fastest" else statistics.median


def measure(fns, data, repeat):
    """Seconds per call of each function (median or fastest repetition),
    repetitions interleaved."""
    batch = {name: calls_per_batch(fn, data) for name, fn in fns.items()}
    times = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            n = batch[name]
            gc.disable()
            start = time.process_time()
            for _ in range(n):
                fn(data)
            elapsed = time.process_time() - start
            gc.enable()
            times[name].append(elapsed / n)
    return {name: (ESTIMATE(t), spread(t)) for name, t in times.items()}


def spread(samples):
    """Interquartile range over the median."""
    if len(samples) < 4:
        return 0.0
    q = statistics.quantiles(samples, n=4)
    return (q[2] - q[0]) / statistics.median(samples)


LIBRARIES = ["tovrel", "orjson", "json", "pysimdjson"]


def print_table(title, rows, base="orjson", libraries=LIBRARIES):
    """rows: (file, size, {library: (seconds, spread)}). Each ratio is the
    base library's time over the library's: above 1, faster than the base."""
    others = [lib for lib in libraries if lib != base]
    print(f"\n### {title}\n")
    print(f"| file | {base} MB/s | " + " | ".join(f"{lib} / {base}" for lib in others) + " | spread |")
    print("|---|" + "---:|" * (len(others) + 2))
    logs = {lib: [] for lib in others}
    for name, size, result in rows:
        base_time = result[base][0]
        cells = []
        for lib in others:
            ratio = base_time / result[lib][0]
            logs[lib].append(math.log(ratio))
            cells.append(f"{ratio:.2f}")
        worst = max(s for _, s in result.values())
        print(f"| {name} | {size / base_time / 1e6:.0f} | " + " | ".join(cells) + f" | {100 * worst:.0f}% |")
    means = [f"**{math.exp(sum(logs[lib]) / len(logs[lib])):.2f}**" for lib in others]
    lows = [f"{math.exp(min(logs[lib])):.2f}" for lib in others]
    print("| **geometric mean** | | " + " | ".join(means) + " | |")
    print("| lowest | | " + " | ".join(lows) + " | |")
    sys.stdout.flush()


def same(a, b):
    """Equal, with the same types and member order throughout."""
    return repr(a) == repr(b)


def make_loaders(tovrel, orjson):
    return {"tovrel": tovrel.loads, "orjson": orjson.loads, "json": json.loads}


def make_dumpers(tovrel, orjson):
    return {
        "tovrel": tovrel.dumps,
        "orjson": orjson.dumps,
        "json": lambda obj: json.dumps(obj, ensure_ascii=False, separators=(",", ":")),
    }


def make_c_parse(tovrel):
    """tovrel_parse and tovrel_doc_free through ctypes from the module's own
    shared object (it exports the core's functions), and the same number of
    calls to a function that returns at once, to take the calls' cost off."""
    import ctypes
    core = ctypes.CDLL(tovrel.__file__)
    parse = core.tovrel_parse
    parse.restype = ctypes.c_void_p
    parse.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    free = core.tovrel_doc_free
    free.restype = None
    free.argtypes = [ctypes.c_void_p]

    def c_parse(data):
        free(parse(data, len(data)))

    def calls_only(data):
        free(None)
        free(None)

    return c_parse, calls_only


def measure_c_parse(tovrel, simdjson, data, repeat):
    """Median seconds per call of tovrel.parse, of the C tovrel_parse (with
    its release) and of pysimdjson's parse."""
    c_parse, calls_only = make_c_parse(tovrel)
    parser = simdjson.Parser()
    fns = {"tovrel": tovrel.parse, "C tovrel_parse": c_parse, "calls": calls_only,
           "pysimdjson": parser.parse}
    result = measure(fns, data, repeat)
    calls = result.pop("calls")[0]
    seconds, spread_c = result["C tovrel_parse"]
    result["C tovrel_parse"] = (max(seconds - calls, 1e-9), spread_c)
    return result


def main():
    args = parse_args()
    sys.path.insert(0, args.module_dir)
    import orjson
    import simdjson
    import tovrel

    files = [Path(f) for f in args.files] or sorted(DEFAULT_CORPUS.glob("*.json"))
    sections = args.only or SECTIONS
    print(f"tovrel from {os.path.dirname(tovrel.__file__)}; orjson {orjson.__version__}; "
          f"Python {sys.version.split()[0]}; {args.repeat} repetitions")
    if "loads" in sections:
        rows = []
        for path in files:
            data = path.read_bytes()
            loaders = make_loaders(tovrel, orjson)
            results = {name: fn(data) for name, fn in loaders.items()}
            if not all(same(r, results["json"]) for r in results.values()):
                print(f"- {path.name}: RESULTS DIFFER")
            rows.append((path.name, len(data), measure(loaders, data, args.repeat)))
        print_table("Python: loads, relative to orjson.loads (ratio = orjson time / library time)",
                    rows, libraries=["tovrel", "orjson", "json"])
    if "dumps" in sections:
        rows = []
        for path in files:
            obj = json.loads(path.read_bytes())
            dumpers = make_dumpers(tovrel, orjson)
            if dumpers["tovrel"](obj) != dumpers["json"](obj):
                print(f"- {path.name}: TEXT DIFFERS FROM JSON'S")
            result = measure(dumpers, obj, args.repeat)
            rows.append((path.name, len(dumpers["orjson"](obj)), result))
        print_table("Python: dumps, relative to orjson.dumps (ratio = orjson time / library time; "
                    "MB/s of orjson's UTF-8 output)", rows, libraries=["tovrel", "orjson", "json"])
        print_table("Python: dumps, relative to json.dumps(ensure_ascii=False, separators=(\",\", \":\")) "
                    "(ratio = json time / tovrel time)", rows, base="json", libraries=["tovrel", "json"])
    if "parse" in sections:
        rows = []
        for path in files:
            data = path.read_bytes()
            rows.append((path.name, len(data), measure_c_parse(tovrel, simdjson, data, args.repeat)))
        print_table("Python: tovrel.parse relative to the C tovrel_parse it calls, and pysimdjson "
                    "(ratio = C time / library time)", rows, base="C tovrel_parse",
                    libraries=["tovrel", "C tovrel_parse", "pysimdjson"])
    if "navigation" in sections:
        navigation(tovrel, orjson, simdjson, files, args.repeat)


def navigation(tovrel, orjson, simdjson, files, repeat):
    parse_rows, nav_rows, tasks = [], [], []
    for path in files:
        data = path.read_bytes()
        parse_rows.append((path.name, len(data), measure(make_parsers(tovrel, orjson, simdjson), data, repeat)))
        found = largest_collection(orjson.loads(data))
        if not found:
            tasks.append(f"- {path.name}: no collection whose elements share a field; no navigation task")
            continue
        size, where, is_object, field = found
        fns = make_tasks(tovrel, orjson, simdjson, where, is_object, field)
        answers = {name: fn(data) for name, fn in fns.items()}
        agree = all(math.isclose(a, answers["orjson"], rel_tol=1e-9, abs_tol=1e-9) for a in answers.values())
        kind, steps = field
        what = ("the numbers" if not steps else
                f"{'' if kind == 'num' else 'the lengths of '}{''.join(f'[{s!r}]' for s in steps)}")
        tasks.append(f"- {path.name}: sum of {what} over the {size} {'member values' if is_object else 'elements'}"
                     f" at {list(where)} = {answers['orjson']:.6g}"
                     + ("" if agree else f" — ANSWERS DIFFER {answers}"))
        nav_rows.append((path.name, len(data), measure(fns, data, repeat)))
    print_table("Python: parse, relative to orjson.loads (ratio = orjson time / library time)", parse_rows)
    print_table("Python: parse + navigation task, relative to orjson (ratio = orjson time / library time)", nav_rows)
    print("\nNavigation task per file:\n")
    print("\n".join(tasks))


if __name__ == "__main__":
    main()
