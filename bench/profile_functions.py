"""Folds a line-level profile of tovrel_parse_profile into the source
functions the time was spent in.

The core's hot paths are inline functions in its headers, so a symbol-level
profile shows little more than the exported entry points. This reads `perf report --sort sym,srcline --stdio`
output, maps each header line to the function that encloses it, and prints
the functions by share of samples. Intrinsics are charged to the symbol
they were inlined into.

Usage: python profile_functions.py PERF_REPORT_TXT [TOP]
"""

import collections
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFINITION = re.compile(r'^(?:static inline|extern "C"|inline|static)[^;=(]*?\b(\w+)\s*\([^;]*$')
SAMPLE = re.compile(r"\s*([\d.]+)%\s+\[\.\]\s+(\S+)\s+(\S+):(\d+)")


def function_starts(path):
    """(line, name) of each function definition in a header, in order."""
    starts = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = DEFINITION.match(line)
        if m:
            starts.append((number, m.group(1)))
    return starts


def enclosing(starts, line):
    name = "?"
    for start, fn in starts:
        if start > line:
            break
        name = fn
    return name


def main():
    # perf names a header by its file name alone; the core's names are unique.
    headers = {p.name: p for folder in ("include", "src") for p in (ROOT / folder).rglob("*.h")}
    starts = {}
    shares = collections.Counter()
    for row in Path(sys.argv[1]).read_text().splitlines():
        m = SAMPLE.match(row)
        if not m:
            continue
        share, symbol, source, line = float(m.group(1)), m.group(2), m.group(3), int(m.group(4))
        if source in headers:
            if source not in starts:
                starts[source] = function_starts(headers[source])
            label = f"{enclosing(starts[source], line)} ({headers[source].relative_to(ROOT)})"
        elif "intrin" in source:
            label = f"vector intrinsics inlined into {symbol}"
        else:
            label = f"{symbol} ({source})"
        shares[label] += share
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    for label, share in shares.most_common(top):
        print(f"{share:6.2f}%  {label}")


if __name__ == "__main__":
    main()
