"""loads and load: the objects json.loads gives, the texts tovrel refuses
where json accepts them, JSONDecodeError and its attributes, input types."""

import io
import json
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tovrel
from conftest import run_python
from test_document import ERRORS

# Any JSON value as Python objects: ints of any size, finite floats, every
# character but lone surrogates, duplicate-free dicts.
values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.integers(min_value=-2**200, max_value=2**200)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=8), children, max_size=6),
    max_leaves=40)

# The ways json writes a value: escapes or raw characters, compact or indented.
layouts = st.sampled_from([
    dict(), dict(ensure_ascii=False), dict(separators=(",", ":")), dict(indent=2),
    dict(indent="\t", ensure_ascii=False),
])


def same(a, b):
    """Equal with the same types throughout, the same member order and the
    same sign of zero: repr shows them all."""
    return repr(a) == repr(b)


@settings(max_examples=300, deadline=None)
@given(values, layouts)
def test_loads_gives_what_json_gives_for_texts_json_writes(value, layout):
    text = json.dumps(value, **layout)
    assert same(tovrel.loads(text), json.loads(text))
    assert same(tovrel.loads(text.encode()), json.loads(text))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["a", "b", "é", ""]), st.integers(-3, 3)), max_size=8))
def test_repeated_keys_keep_the_first_position_and_the_last_value(members):
    text = "{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in members) + "}"
    assert same(tovrel.loads(text), json.loads(text))


NUMBERS = [
    "0", "-0", "-0.0", "0e0", "-0e-5", "1.0", "1e2", "1E+2", "123456789012345678",
    "1234567890123456789", "-9223372036854775808", "18446744073709551616", "9" * 400,
    "-" + "9" * 400, "0.1", "5e-324", "2.4e-324", "1.7976931348623157e308", "1e400", "-1e400",
    "4.35564159e-7", "123456789012345678901234567890e-10", "1" + "0" * 30 + ".5",
]


@pytest.mark.parametrize("number", NUMBERS)
def test_numbers_match_json_in_type_value_and_sign(number):
    for text in (number, f"[{number}]", f'{{"k": {number} }}'):
        assert same(tovrel.loads(text), json.loads(text))


# Number-like tokens, valid or not, among separators and whitespace: integers
# take a shorter route in loads than other numbers do, so each text must be
# refused as parse refuses it (the same error at the same offset) or give
# what json gives.
number_texts = st.lists(
    st.sampled_from(["-", "0", "1", "9", ".", "e", "+", " ", "\n", ",", "x"]) | st.integers().map(str),
    min_size=1, max_size=8).map("".join)


@settings(max_examples=500, deadline=None)
@given(number_texts, st.sampled_from(["{}", "[{}]", '{{"k":{}}}', "[{},1]"]))
def test_number_tokens_are_refused_as_parse_refuses_them(token, frame):
    text = frame.format(token)
    doc = tovrel.parse(text)
    if doc.is_valid:
        assert same(tovrel.loads(text), json.loads(text))
        return
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(text.encode())
    assert (raised.value.msg, raised.value.pos) == (doc.error, doc.error_offset)


def test_strings_and_keys_of_every_short_length_with_one_wide_character_anywhere():
    # Strings are checked for ASCII in words that may overlap at the end, and
    # keys up to 64 bytes go through the key cache, also when they differ
    # only in one position.
    texts = ["a" * n for n in range(70)]
    texts += ["a" * i + wide + "a" * (n - i - 1) for n in range(1, 70) for i in range(n) for wide in "é€😀"]
    text = json.dumps([{t: t} for t in texts], ensure_ascii=False)
    for _ in range(2):
        assert same(tovrel.loads(text), json.loads(text))
        assert same(tovrel.loads(text.encode()), json.loads(text))


def test_many_distinct_keys_that_share_prefixes_and_suffixes():
    keys = [f"profile_{i}_color" for i in range(5000)] + [f"k{i}" for i in range(3000)]
    text = json.dumps([{k: i for i, k in enumerate(keys)}, {k: None for k in reversed(keys)}])
    for _ in range(2):
        assert same(tovrel.loads(text), json.loads(text))


def test_corpus_files_give_what_json_gives(corpus_files):
    for path in corpus_files:
        data = path.read_bytes()
        expected = json.loads(data)
        assert same(tovrel.loads(data), expected), path.name
        assert same(tovrel.loads(data.decode()), expected), path.name


@pytest.mark.parametrize("form", [bytes, bytearray, memoryview, lambda b: b.decode()])
def test_every_input_type_gives_the_same_objects(form):
    text = '{"name": "Zoë ☃ 😀", "list": [1, -2.5e3, true, false, null], "nested": {"k": "v\\n"}}'
    assert same(tovrel.loads(form(text.encode())), json.loads(text))


@pytest.mark.parametrize("argument", [123, None, 1.5, ["[]"], memoryview(b"[[]]")[::2]])
def test_other_arguments_raise_type_error(argument):
    with pytest.raises(TypeError):
        tovrel.loads(argument)


def test_arguments_are_positional_only():
    with pytest.raises(TypeError):
        tovrel.loads(data="[]")
    with pytest.raises(TypeError):
        tovrel.loads()


@pytest.mark.parametrize("text,message,offset", ERRORS)
def test_errors_carry_message_document_and_positions(text, message, offset):
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(text)
    error = raised.value
    pos = len(text.encode()[:offset].decode())
    reference = json.JSONDecodeError(message, text, pos)
    assert (error.msg, error.doc, error.pos, error.lineno, error.colno) == (
        message, text, pos, reference.lineno, reference.colno)
    assert str(error) == str(reference)

    data = text.encode()
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(data)
    error = raised.value
    assert (error.msg, error.doc, error.pos) == (message, data, offset)
    assert error.doc is data


def test_lines_and_columns_count_from_one_in_str_and_bytes():
    text = '{\n  "a": 1,\n  "é": 2\n  "c": 3\n}'
    for doc, pos in ((text, text.index('"c"')), (text.encode(), text.encode().index(b'"c"'))):
        with pytest.raises(tovrel.JSONDecodeError) as raised:
            tovrel.loads(doc)
        assert (raised.value.pos, raised.value.lineno, raised.value.colno) == (pos, 4, 3)


def test_decode_error_is_caught_as_json_and_value_errors_and_pickles():
    for catch in (tovrel.JSONDecodeError, json.JSONDecodeError, ValueError):
        with pytest.raises(catch):
            tovrel.loads(b"[1,]")
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(b"\n[1,]")
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), copy.msg, copy.doc, copy.pos, copy.lineno, copy.colno) == (
        tovrel.JSONDecodeError, "trailing comma is not allowed", b"\n[1,]", 4, 2, 4)


# Texts json accepts and tovrel refuses, with tovrel's message and byte offset.
REFUSED = [
    ("NaN", "invalid json number format", 0),
    ("[Infinity]", "invalid json number format", 1),
    ("[-Infinity]", "invalid json number format", 1),
    ('["\\ud800"]', "invalid escape sequence inside string", 1),
    ('["\\udc00x"]', "invalid escape sequence inside string", 1),
    ("\ufeff[1]".encode(), "invalid json number format", 0),
]


@pytest.mark.parametrize("text,message,offset", REFUSED)
def test_texts_json_accepts_but_tovrel_refuses(text, message, offset):
    json.loads(text)
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(text)
    assert (raised.value.msg, raised.value.pos) == (message, offset)


def test_invalid_utf8_and_lone_surrogates_in_str_are_refused():
    with pytest.raises(UnicodeDecodeError):
        json.loads(b'["\xff"]')
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads(b'["\xff"]')
    assert (raised.value.msg, raised.value.pos) == ("invalid utf-8 sequence in string", 1)
    assert json.loads('["\ud800"]') == ["\ud800"]
    with pytest.raises(tovrel.JSONDecodeError) as raised:
        tovrel.loads('["\ud800"]')
    assert (raised.value.msg, raised.value.pos) == ("invalid utf-8 sequence in string", 1)


def test_depth_limit_is_a_thousand_levels():
    value = tovrel.loads("[" * 1000 + "]" * 1000)
    for _ in range(999):
        assert len(value) == 1
        value = value[0]
    assert value == []
    with pytest.raises(tovrel.JSONDecodeError, match="nesting depth limit exceeded"):
        tovrel.loads("[" * 1001 + "]" * 1001)


def test_integers_beyond_the_digit_limit_raise_as_json_does():
    limit = getattr(__import__("sys"), "get_int_max_str_digits", lambda: 0)()
    if not limit:
        pytest.skip("this Python converts integers of any length")
    text = "1" * (limit + 1)
    with pytest.raises(ValueError) as raised:
        json.loads(text)
    with pytest.raises(ValueError) as ours:
        tovrel.loads(text)
    assert str(ours.value) == str(raised.value)


@pytest.mark.parametrize("make", [lambda t: io.StringIO(t), lambda t: io.BytesIO(t.encode())])
def test_load_reads_text_and_binary_files(make):
    assert tovrel.load(make('{"a": [1, 2.5, "é"]}')) == {"a": [1, 2.5, "é"]}
    with pytest.raises(tovrel.JSONDecodeError):
        tovrel.load(make("[1"))


def test_load_reads_a_file_on_disk(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text('{"é": null}', encoding="utf-8")
    with open(path, encoding="utf-8") as text, open(path, "rb") as binary:
        assert tovrel.load(text) == tovrel.load(binary) == {"é": None}


@pytest.mark.parametrize("elements", [3, 300, 70000, 140000])
def test_values_waiting_for_their_container_are_kept_or_released_across_calls(elements):
    # Sizes within the stack's first block, past it, and past what is kept
    # between calls; the failing text leaves every value on the stack.
    import sys
    text = "[" + ", ".join(["null", "[1.5, null]", '{"k": null}'] * elements) + "]"
    assert same(tovrel.loads(text), json.loads(text))

    def fail():
        try:
            tovrel.loads(text[:-1])
        except tovrel.JSONDecodeError:
            return True
        return False

    assert fail()
    before = sys.getrefcount(None)
    for _ in range(2):
        tovrel.loads(text)
        assert fail()
    assert sys.getrefcount(None) == before
    assert tovrel.loads("[[], {}]") == [[], {}]


def test_nested_loads_from_a_finalizer_gets_its_own_block():
    results = []

    class Reenter:
        def __del__(self):
            results.append(tovrel.loads('{"inner": [1, 2, 3]}'))

    import gc
    gc.disable()
    try:
        cycle = Reenter()
        cycle.self = cycle
        del cycle
        text = json.dumps([{"k": [i, str(i)]} for i in range(3000)])
        gc.set_threshold(1)
        gc.enable()
        assert tovrel.loads(text) == json.loads(text)
    finally:
        gc.set_threshold(700, 10, 10)
        gc.enable()
    gc.collect()
    assert results == [{"inner": [1, 2, 3]}]


REFUSE_PYTHON_ALLOCATIONS = """
import _testcapi, json, sys, tovrel
text = sys.argv[1]
expected = json.loads(text)

def attempt(refused):
    _testcapi.set_nomemory(refused, refused + 1)
    try:
        return tovrel.loads(text)
    except MemoryError:
        return MemoryError
    finally:
        _testcapi.remove_mem_hooks()

for refused in range(400):
    attempt(refused)
blocks = sys.getallocatedblocks()
refusals = 0
for refused in range(400):
    result = attempt(refused)
    assert result is MemoryError or result == expected, (refused, result)
    refusals += result is MemoryError
del result
print(refusals > 0, sys.getallocatedblocks() - blocks)
"""


FLOATS = ", ".join(str(i + 0.5) for i in range(150))


@pytest.mark.parametrize("text", [
    f'[1.5, {{"a": 2.5, "b": [{FLOATS}], "c": "s"}}, -0.0, [6.25, 7], "t", 9]',
    f'{{"x": [0.5, {{"y": 1e300}}], "z": [{FLOATS}, {{"w": 2.75}}], "v": 3.25}}',
])
def test_refused_python_allocations_raise_memory_error_and_leak_nothing(text):
    # Floats wait as doubles until their container closes; a refusal at any
    # allocation, those of the floats made then included (more of them than
    # Python keeps for reuse), must release every value made so far and
    # those still waiting.
    pytest.importorskip("_testcapi")
    result = run_python(REFUSE_PYTHON_ALLOCATIONS, text)
    assert result.returncode == 0, result.stderr
    refused_some, block_change = result.stdout.split()
    assert refused_some == "True"
    assert abs(int(block_change)) < 8, result.stdout
