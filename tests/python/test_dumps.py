"""dumps and dump: json's text for every supported object, float spelling,
key conversion, default, and the errors json raises with allow_nan=False."""

import enum
import io
import json
import math
import random
import struct
import subprocess
import sys
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tovrel
from conftest import REPO
from test_loads import same, values


def reference(obj, indent=None, **kw):
    """json's text for the same call."""
    if indent is None:
        return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False, **kw)
    return json.dumps(obj, ensure_ascii=False, indent=indent, allow_nan=False, **kw)


# Keys of every kind json converts, values including tuples and every
# character, lone surrogates too.
any_text = st.text(st.characters(min_codepoint=0, max_codepoint=0x10FFFF, blacklist_categories=()))
keys = any_text | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.booleans() | st.none()
objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.integers(min_value=-2**300, max_value=2**300)
    | st.floats(allow_nan=False, allow_infinity=False) | any_text,
    lambda children: (st.lists(children, max_size=6) | st.lists(children, max_size=4).map(tuple)
                      | st.dictionaries(keys, children, max_size=6)),
    max_leaves=40)


@settings(max_examples=400, deadline=None)
@given(objects, st.sampled_from([None, 0, 2, "\t", "é", -1]))
def test_dumps_writes_what_json_writes(obj, indent):
    assert tovrel.dumps(obj, indent=indent) == reference(obj, indent)


@settings(max_examples=300, deadline=None)
@given(values)
def test_loads_reads_back_what_dumps_wrote(value):
    assert same(tovrel.loads(tovrel.dumps(value)), value)
    assert same(tovrel.loads(tovrel.dumps(value, indent=1)), value)


def test_corpus_files_are_written_as_json_writes_them(corpus_files):
    for path in corpus_files:
        obj = json.loads(path.read_bytes())
        assert tovrel.dumps(obj) == reference(obj), path.name
        assert tovrel.dumps(obj, indent=2) == reference(obj, 2), path.name


def random_doubles(count, seed):
    generator = random.Random(seed)
    for _ in range(count):
        x = struct.unpack("<d", generator.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            yield x


FLOATS = [
    0.0, -0.0, 0.1, 1.0, -1.5, 1e16, 1e15, 123456789012345.6, 1e-4, 1e-5, 1e-7, 1e22, 1e23, 5e-324,
    1e-323, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 2.0**53,
    2.0**53 + 2, 2.0**63, 9007199254740993.0, 1 / 3, 3.0925352787701443e18, 1113178120592002.2,
]


def test_ints_around_every_size_boundary_in_output_of_every_width():
    # Ints within 64 bits are written in the output's own units (one, two
    # or four bytes), wider ones through int's repr; subclasses alike.
    class Count(int):
        pass

    edges = [0, 1, 9, 10, 99, 100, 2**15, 2**30, 2**31, 2**32, 2**60, 2**63, 2**64, 10**19, 10**40]
    ints = [sign * edge + delta for edge in edges for sign in (1, -1) for delta in (-1, 0, 1)]
    for wide in ("", "\u0152", "\U0001f600"):
        obj = [wide, ints, [Count(i) for i in ints], {i: i for i in ints}, {Count(i): Count(i) for i in ints}]
        assert tovrel.dumps(obj) == reference(obj)
    assert same(tovrel.loads(tovrel.dumps(ints)), ints)


def test_floats_are_spelled_as_repr_spells_them():
    samples = FLOATS + list(random_doubles(1000000, 1))
    samples += [struct.unpack("<d", struct.pack("<Q", bits))[0] for bits in range(1, 3000)]
    samples += [m * 2.0**e for e in range(-1074, 1024) for m in (1.0, 1.5) if math.isfinite(m * 2.0**e)]
    samples += [x for d in (1, 9, 25, 123456789, 99999999999999999) for e in range(-325, 309)
                if math.isfinite(x := float(f"{d}e{e}"))]
    # Every digit count at every place of the point in and around the
    # positional range, with the neighbours of each (where fifteen digits
    # just fail to read back), and the integers where doubles stop being all
    # of them.
    generator = random.Random(2)
    decimals = [float(f"{generator.randrange(10 ** (n - 1), 10 ** n)}e{e}")
                for n in range(1, 18) for e in range(-25, 40) for _ in range(100)]
    samples += [y for x in decimals for y in (x, math.nextafter(x, 0), math.nextafter(x, math.inf))]
    samples += [float(2**53 + i) for i in range(-300, 300)] + [float(-(2**53) - i) for i in range(300)]
    # Just below and above integers, where the digits might round across one.
    samples += [k + sign * 2.0**-m for k in (1, 9, 10, 99, 12345, 2**40) for m in range(1, 54) for sign in (1, -1)]
    written = tovrel.dumps(samples)[1:-1].split(",")
    expected = [repr(x) for x in samples]
    assert [(x, w) for x, w in zip(expected, written) if x != w] == []


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    def __str__(self):
        return "changed"


class Number(float):
    def __repr__(self):
        return "changed"


class Members(dict):
    pass


class Elements(list):
    pass


@pytest.mark.parametrize("obj", [
    Color.RED, [Color.RED], {Color.RED: True}, Text("plain"), Number(2.5), Members(a=1),
    Elements([1, (2, 3)]), OrderedDict([("b", 1), ("a", 2)]), {True: 1, None: 2, 1.5: 3, -7: 4, 2**70: 5},
    {"": "", "\x00": "\x1f\x7f\x80\u2028\ud800\udfff"}, ["\ud83d\ude00", "\ud83d", "😀"],
    "\"\\/\b\f\n\r\t" + "x" * 40 + "\x01", ["é" * 20 + "\n" + "ā" * 20 + '"' + "😀" * 5],
])
def test_subclasses_keys_and_escapes_as_json_writes_them(obj):
    assert tovrel.dumps(obj) == reference(obj)
    assert tovrel.dumps(obj, indent=3) == reference(obj, 3)


def test_default_replaces_other_objects_and_may_nest():
    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    def default(o):
        if isinstance(o, Point):
            return {"x": o.x, "y": o.y}
        if isinstance(o, set):
            return sorted(o)
        raise TypeError(f"unexpected {type(o).__name__}")

    obj = {"points": [Point(1, Point(2, 3))], "tags": {"b", "a"}}
    assert tovrel.dumps(obj, default=default) == reference(obj, default=default)
    with pytest.raises(TypeError, match="unexpected complex"):
        tovrel.dumps([1j], default=default)


@pytest.mark.parametrize("obj,error,message", [
    (object(), TypeError, "Object of type object is not JSON serializable"),
    ([{1, 2}], TypeError, "Object of type set is not JSON serializable"),
    ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (float("nan"), ValueError, "Out of range float values are not JSON compliant"),
    ([float("inf")], ValueError, "Out of range float values are not JSON compliant"),
    ({float("-inf"): 1}, ValueError, "Out of range float values are not JSON compliant"),
])
def test_unsupported_objects_raise_as_json_does(obj, error, message):
    with pytest.raises(error, match="^" + message):
        tovrel.dumps(obj)
    with pytest.raises(error):
        reference(obj)


def test_circular_references_raise_value_error():
    cycle = []
    cycle.append([cycle])
    members = {}
    members["self"] = members
    for obj, default in ((cycle, None), (members, None), (object(), lambda o: [o])):
        with pytest.raises(ValueError, match="Circular reference detected"):
            tovrel.dumps(obj, default=default)


def test_cycles_held_only_by_what_is_written_raise_value_error():
    # No name refers to the containers of these cycles: they have as few
    # references as a cycle can have.
    def cycles():
        inner = []
        inner.append(inner)
        outer = [inner]
        del inner
        yield outer
        members = {}
        members["self"] = [members]
        outer = {"outer": members}
        del members
        yield outer
        pair = [[]]
        pair[0].append(pair)
        outer = (pair,)
        del pair
        yield outer

    for obj in cycles():
        with pytest.raises(ValueError, match="Circular reference detected"):
            tovrel.dumps(obj)
        with pytest.raises(ValueError, match="Circular reference detected"):
            tovrel.dumps(obj, indent=1)


def test_the_same_object_twice_is_no_cycle():
    shared = [1]
    assert tovrel.dumps([shared, shared, {"a": shared}]) == "[[1],[1],{\"a\":[1]}]"


def test_nesting_is_limited_to_a_thousand_levels():
    deep = []
    for _ in range(999):
        deep = [deep]
    assert tovrel.dumps(deep) == "[" * 1000 + "]" * 1000
    with pytest.raises(ValueError, match="nesting depth limit exceeded"):
        tovrel.dumps([deep])
    endless = object()
    with pytest.raises(ValueError, match="nesting depth limit exceeded"):
        tovrel.dumps(endless, default=lambda o: type("Fresh", (), {})())


def test_a_list_shrunk_by_default_is_written_as_it_then_is():
    items = [1, object(), 3, 4]

    def default(o):
        del items[2:]
        return "gone"

    assert tovrel.dumps(items, default=default) == '[1,"gone"]'


@pytest.mark.parametrize("indent", [None, 1])
def test_containers_whose_last_reference_default_drops_are_written_to_their_end(indent):
    # default empties the outer dict, which held the only references to the
    # lists being written; the memory they leave is filled again at once, so
    # a writer that had not kept them alive would read other objects.
    def make():
        return {"a": [[1.5, object(), "tail", 2, [3.5]], {"k": object(), "m": [4.5, "x"]}]}

    def default(o):
        outer.clear()
        refill.append([[float(i), [i]] for i in range(2000)])
        return None

    outer, refill = make(), []
    written = tovrel.dumps(outer, indent=indent, default=default)
    assert json.loads(written) == {"a": [[1.5, None, "tail", 2, [3.5]], {"k": None, "m": [4.5, "x"]}]}
    if indent is None:  # json's indented writer refuses a dict changed while it iterates
        outer, refill = make(), []
        assert written == reference(outer, default=default)


@pytest.mark.parametrize("call", [
    lambda: tovrel.dumps(),
    lambda: tovrel.dumps(1, 2),
    lambda: tovrel.dumps(1, sort_keys=True),
    lambda: tovrel.dumps(obj=1),
    lambda: tovrel.dumps(1, indent=1.5),
])
def test_argument_errors_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_dump_writes_the_text_to_a_file_object(tmp_path):
    stream = io.StringIO()
    obj = {"a": [1, 2.5, "é"], "b": None}
    assert tovrel.dump(obj, stream, indent=2) is None
    assert stream.getvalue() == reference(obj, 2)
    path = tmp_path / "out.json"
    with open(path, "w", encoding="utf-8") as f:
        tovrel.dump(obj, f)
    assert path.read_text(encoding="utf-8") == reference(obj)
    with pytest.raises(TypeError):
        tovrel.dump(obj, io.StringIO(), sort_keys=True)


def test_the_power_table_matches_its_generator():
    result = subprocess.run([sys.executable, str(REPO / "python" / "gen_float_repr_table.py"), "--check",
                             str(REPO / "python" / "float_repr_table.h")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("special", ['"', "\\", "\x00", "\x1f", "\x7f", "\xe9", "\u0152", "\U0001f600"])
def test_a_special_character_anywhere_in_strings_of_every_length(special):
    strings = [text[:at] + special + text[at:] for text in ("", "a" * 7, "b" * 15, "c" * 40)
               for at in range(len(text) + 1)]
    for wide in ("", "\u0152", "\U0001f600"):
        obj = [wide, strings, {s: s for s in strings}]
        assert tovrel.dumps(obj) == reference(obj)


@pytest.mark.parametrize("fill", ["x", "\u0416"])
@pytest.mark.parametrize("wide", ["", "\u0152", "\U0001f600"])
def test_short_strings_at_every_place_in_memory(wide, fill):
    # Enough strs that their characters end at every offset in a memory page,
    # the last ones included: short tails of one- and two-byte strs are read
    # sixteen bytes at a time, in output of every width.
    strings = [wide] + [(fill * (i % 15) + ('"' if i % 7 == 0 else "y"))[: 1 + i % 15] + str(i)
                        for i in range(60000)]
    assert tovrel.dumps(strings) == reference(strings)


@pytest.mark.parametrize("count", [1500, 6000])
@pytest.mark.parametrize("late", ["é", "\u0152", "\U0001f600", "é\u0152\U0001f600"])
def test_texts_of_megabytes_widened_late_and_written_again_from_default(count, late):
    # A wider character after megabytes moves what came before into wider
    # units, and a call from `default` meanwhile writes a large text of its
    # own, which changes the size the outer one grows by.
    chunk = ["x" * 1000 + str(i) for i in range(count)]

    def nested(o):
        return tovrel.dumps([chunk, sorted(o)])

    obj = [chunk, late[0], chunk, {"set": {late}}, late, chunk]
    for _ in range(2):
        assert tovrel.dumps(obj, default=nested) == reference(obj, default=nested)
        assert tovrel.dumps(chunk) == reference(chunk)


@pytest.mark.parametrize("wide", ["", "\u0416", "\U0001f600"])
def test_texts_of_megabytes_in_every_order_of_sizes(wide):
    # A large text starts in memory the size of the last one's, grows past
    # it, and keeps it when it fills most of it or is cut to length: the
    # strs come out whole and exact whichever way the sizes go.
    for count in (3000, 3000, 2900, 1200, 6000, 2500, 2600, 3000):
        obj = [wide + "x" * 1000 + str(i) for i in range(count)]
        text = tovrel.dumps(obj)
        assert text == reference(obj)
        assert hash(text) == hash(reference(obj)) and (text + "]")[-2:] == "]]"


def test_dict_members_of_every_table_size_and_with_members_removed():
    # Members are read from the dict's own table, whose slots are one to
    # eight bytes wide by its size; a removed member leaves an empty entry.
    for size in (1, 5, 200, 50000):
        members = {f"k{i}": i for i in range(size)}
        members.update({i: [i] for i in range(3)})
        for key in list(members)[1::3]:
            del members[key]
        assert tovrel.dumps(members) == reference(members)
        assert tovrel.dumps(members, indent=1) == reference(members, 1)
    instance = type("Instance", (), {})()  # a split table
    instance.a, instance.b = 1, 2
    assert tovrel.dumps(vars(instance)) == '{"a":1,"b":2}'


class Members(dict):
    """A dict subclass, read through items(), which runs `on_items` first."""

    def items(self):
        self.on_items()
        return super().items()


class Dropped(str):
    """A str that runs `on_drop` when its last reference goes."""

    def __del__(self):
        self.on_drop()


GROWN = '{"a":"x","b":1,' + ",".join(f'"n{i}":{i}' for i in range(1000)) + "}"


@pytest.mark.parametrize("change, expected", [
    # A table grown to a new one: the members after the one being written
    # are read from it.
    (lambda d: d.update((f"n{i}", i) for i in range(1000)), GROWN),
    (lambda d: d.pop("b"), '{"a":"x"}'),
    (lambda d: d.clear(), '{"a":"x"}'),
])
@pytest.mark.parametrize("where", ["default", "items", "drop"])
def test_a_dict_changed_by_python_code_while_written_goes_on_as_it_then_is(change, expected, where):
    # Python code runs from default, from the items() of a dict subclass and
    # when the object default returned is dropped.
    def default(o):
        if where == "default":
            change(members)
        if where == "drop":
            dropped = Dropped("x")
            dropped.on_drop = lambda: change(members)
            return dropped
        return "x"

    inner = Members(k=1)
    inner.on_items = lambda: change(members) if where == "items" else None
    members = {"a": inner if where == "items" else object(), "b": 1}
    written = tovrel.dumps(members, default=default)
    assert written == (expected.replace('"x"', '{"k":1}') if where == "items" else expected)
