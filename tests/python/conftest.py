"""Shared helpers for the Python module tests."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import settings

import tovrel

# Property tests keep no example database in the checkout, and allow the
# slower examples (deep or large values) their time.
settings.register_profile("tovrel", database=None, deadline=None)
settings.load_profile("tovrel")

REPO = Path(__file__).resolve().parents[2]
CORPUS = REPO.parent / "shared" / "corpus"


def to_python(value):
    """Converts a Value tree into plain Python objects through the module's
    own accessors. An object becomes ("object", [(key, value), ...]) so that
    duplicate keys and member order are kept; numbers become floats."""
    kind = value.type
    if kind == tovrel.OBJECT:
        return ("object", [(key, to_python(member)) for key, member in value.items()])
    if kind == tovrel.ARRAY:
        return [to_python(element) for element in value.values()]
    if kind == tovrel.STRING:
        return value.get_str()
    if kind == tovrel.NUMBER:
        return value.get_num()
    if kind == tovrel.BOOL:
        return value.get_bool()
    assert value.is_null
    return None


def reference(text):
    """The shape of to_python, from Python's own json module."""
    return _as_floats(json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs)))


def _as_floats(item):
    if isinstance(item, tuple):
        return ("object", [(key, _as_floats(member)) for key, member in item[1]])
    if isinstance(item, list):
        return [_as_floats(element) for element in item]
    if isinstance(item, (int, float)) and not isinstance(item, bool):
        return float(item)
    return item


def run_python(code, *args, env=None):
    """Runs `code` in a fresh interpreter of the running version and returns
    the completed process (text mode, output captured)."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env, timeout=120)


@pytest.fixture
def corpus_files():
    files = sorted(CORPUS.glob("*.json"))
    if not files:
        pytest.skip(f"no corpus at {CORPUS}")
    return files
