"""Value: type, scalar conversions, navigation by key, index and pointer,
the container protocols, and every failure with its message."""

import json

import pytest

import tovrel
from conftest import CORPUS, reference, to_python

MEMBERS = '{"t": true, "f": false, "n": null, "i": 42, "x": -2.5, "s": "text", "a": [1, 2], "o": {"k": 1}}'

# member key -> (type, is_null, size)
SHAPES = {
    "t": (tovrel.BOOL, False, 0), "f": (tovrel.BOOL, False, 0), "n": (tovrel.NULL, True, 0),
    "i": (tovrel.NUMBER, False, 0), "x": (tovrel.NUMBER, False, 0),
    "s": (tovrel.STRING, False, 0), "a": (tovrel.ARRAY, False, 2), "o": (tovrel.OBJECT, False, 1),
}

# getter -> (type it needs, message otherwise, expected result per member key)
GETTERS = {
    "get_bool": (tovrel.BOOL, "value is not a boolean", {"t": True, "f": False}),
    "get_num": (tovrel.NUMBER, "value is not a number", {"i": 42.0, "x": -2.5}),
    "get_int": (tovrel.NUMBER, "value is not a number", {"i": 42, "x": -2}),
    "get_str": (tovrel.STRING, "value is not a string", {"s": "text"}),
}


@pytest.fixture(scope="module")
def members():
    return tovrel.parse(MEMBERS).root


@pytest.mark.parametrize("key", SHAPES)
def test_type_is_null_size_len_and_truth(members, key):
    value = members[key]
    kind, is_null, size = SHAPES[key]
    assert (value.type, value.is_null, value.size(), len(value)) == (kind, is_null, size, size)
    assert bool(value) is (size > 0)


@pytest.mark.parametrize("getter", GETTERS)
@pytest.mark.parametrize("key", SHAPES)
def test_scalar_getters_convert_or_refuse_other_types(members, getter, key):
    kind, message, results = GETTERS[getter]
    value = members[key]
    if value.type == kind:
        result = getattr(value, getter)()
        assert result == results[key] and type(result) is type(results[key])
    else:
        with pytest.raises(RuntimeError) as raised:
            getattr(value, getter)()
        assert str(raised.value) == message


@pytest.mark.parametrize("text,expected", [
    ("3.9", 3), ("-3.9", -3), ("2.5", 2), ("-2.5", -2), ("-0.0", 0),
    ("9223372036854774784", 9223372036854774784),
    ("-9223372036854775808", -2**63), ("9223372036854775808", -2**63),
    ("1e19", -2**63), ("-1e19", -2**63), ("1e300", -2**63),
    ("9007199254740993", 9007199254740992),
])
def test_get_int_truncates_toward_zero_and_saturates_to_the_smallest(text, expected):
    assert tovrel.parse(text).root.get_int() == expected


@pytest.mark.parametrize("text,expected", [
    ('""', ""), ('"a\\u0000b"', "a\x00b"), ('"\\"\\\\\\/\\b\\f\\n\\r\\t"', "\"\\/\b\f\n\r\t"),
    ('"Zoë ☃ 😀"', "Zoë ☃ 😀"), ('"\\u00e9\\ud83d\\ude00"', "é😀"),
])
def test_get_str_returns_every_decoded_character(text, expected):
    assert tovrel.parse(text).root.get_str() == expected


def test_root_type_equals_the_enumeration_and_module_members():
    kind = tovrel.parse("[]").root.type
    assert kind == tovrel.Type.ARRAY and kind == tovrel.ARRAY


KEYS = '{"a": 1, "a": 2, "é": 3, "nul\\u0000key": 4, "": 5, "a/b~c": 6}'


@pytest.fixture(scope="module")
def keyed():
    return tovrel.parse(KEYS).root


@pytest.mark.parametrize("key,expected", [
    ("a", 1), (b"a", 1), (bytearray(b"a"), 1), ("é", 3), ("é".encode(), 3),
    ("nul\x00key", 4), ("", 5), ("a/b~c", 6),
])
def test_key_lookup_finds_the_first_member_with_exactly_those_bytes(keyed, key, expected):
    assert keyed.get(key).get_int() == expected
    assert keyed[key].get_int() == expected
    assert key in keyed


@pytest.mark.parametrize("key,shown", [
    ("missing", "missing"), ("nul", "nul"), ("nul\x00key\x00", "nul\x00key\x00"),
    ("A", "A"), (b"\xff", "\\xff"),
])
def test_missing_key_raises_key_error_quoting_the_whole_key(keyed, key, shown):
    for lookup in (keyed.get, keyed.__getitem__):
        with pytest.raises(KeyError) as raised:
            lookup(key)
        assert raised.value.args == (f"key '{shown}' not found",)
    assert key not in keyed


def test_keys_values_and_items_keep_document_order_and_duplicates(keyed):
    names = ["a", "a", "é", "nul\x00key", "", "a/b~c"]
    assert keyed.keys() == names
    assert [v.get_int() for v in keyed.values()] == [1, 2, 3, 4, 5, 6]
    items = keyed.items()
    assert all(type(item) is tuple and len(item) == 2 for item in items)
    assert [(k, v.get_int()) for k, v in items] == list(zip(names, [1, 2, 3, 4, 5, 6]))
    assert len(keyed) == 6


ARRAY = "[10, [20], {\"k\": 30}, null]"


def test_index_lookup_and_its_bounds():
    array = tovrel.parse(ARRAY).root
    assert array.get_index(0).get_int() == 10
    assert array[1][0].get_int() == 20
    assert array[2]["k"].get_int() == 30
    assert array[True][0].get_int() == 20
    for index in (4, 5, 2**64 - 1):
        for lookup in (array.get_index, array.__getitem__):
            with pytest.raises(IndexError) as raised:
                lookup(index)
            assert raised.value.args == ("index out of range",)


@pytest.mark.parametrize("argument", [-1, 2**64, 1.0, None, [0]])
def test_index_forms_refuse_other_arguments_with_type_error(argument):
    array = tovrel.parse(ARRAY).root
    with pytest.raises(TypeError):
        array[argument]
    with pytest.raises(TypeError):
        array.get_index(argument)


@pytest.mark.parametrize("text,call,message", [
    ("[1]", lambda v: v["a"], "value is not an object"),
    ("[1]", lambda v: v.get("a"), "value is not an object"),
    ("[1]", lambda v: v.keys(), "value is not an object"),
    ("[1]", lambda v: v.items(), "value is not an object"),
    ('"s"', lambda v: v.get("a"), "value is not an object"),
    ('{"a": 1}', lambda v: v[0], "value is not an array"),
    ('{"a": 1}', lambda v: v.get_index(0), "value is not an array"),
    ("5", lambda v: v[0], "value is not an array"),
    ("null", lambda v: v.get_index(0), "value is not an array"),
])
def test_navigation_on_the_wrong_type_raises_runtime_error(text, call, message):
    with pytest.raises(RuntimeError) as raised:
        call(tovrel.parse(text).root)
    assert str(raised.value) == message


def test_for_loop_over_an_array_yields_every_element():
    values = [v.get_int() for v in tovrel.parse("[3, 1, 2]").root]
    assert values == [3, 1, 2]
    assert list(tovrel.parse("[]").root) == []


@pytest.mark.parametrize("text", ['{"a": 1}', "{}", "5", '"s"'])
def test_for_loop_over_anything_else_raises_at_once(text):
    with pytest.raises(RuntimeError, match="^value is not an array$"):
        for _ in tovrel.parse(text).root:
            pass


def test_membership_outside_objects_is_false_and_int_keys_are_refused():
    assert "a" not in tovrel.parse('["a"]').root
    assert "a" not in tovrel.parse('"a"').root
    with pytest.raises(TypeError):
        0 in tovrel.parse('{"0": 1}').root  # noqa: B015


def test_values_of_a_scalar_is_empty_and_of_an_array_its_elements():
    assert tovrel.parse("7").root.values() == []
    assert [v.get_int() for v in tovrel.parse("[4, 5]").root.values()] == [4, 5]


def test_every_navigation_gives_a_new_value_without_equality_of_its_own():
    root = tovrel.parse('{"a": 1}').root
    first, second = root["a"], root["a"]
    assert first is not second and first != second
    assert first.get_int() == second.get_int()
    assert tovrel.Value.__eq__ is object.__eq__


POINTER_DOC = '{"a": {"b": [7, {"c": "deep"}]}, "a/b": 1, "m~n": 2, "~1": 3, "": 4, "x~": 5, "a~2": 6}'


@pytest.mark.parametrize("path,expected", [
    ("/a/b/0", 7), ("/a/b/1/c", "deep"), ("/a~1b", 1), ("/m~0n", 2), ("/~01", 3),
    ("/", 4), ("/x~", 5), ("/a~2", 6), (b"/a/b/0", 7), (bytearray(b"/m~0n"), 2),
])
def test_pointer_resolves_from_the_value(path, expected):
    found = tovrel.parse(POINTER_DOC).root.pointer(path)
    assert (found.get_str() if isinstance(expected, str) else found.get_int()) == expected


def test_pointer_is_relative_to_the_value_it_is_called_on():
    root = tovrel.parse(POINTER_DOC).root
    inner = root["a"]
    assert inner.pointer("/b/1/c").get_str() == "deep"
    assert inner.pointer("").pointer("/b/0").get_int() == 7
    assert to_python(root.pointer("")) == to_python(root)
    assert tovrel.parse("5").root.pointer("").get_int() == 5


@pytest.mark.parametrize("path,shown", [
    ("a", "a"), ("/missing", "/missing"), ("/a/b/2", "/a/b/2"), ("/a/b/01", "/a/b/01"),
    ("/a/b/-", "/a/b/-"), ("/a/b/0/x", "/a/b/0/x"), ("/a\x00/b/0", "/a\x00/b/0"),
    ("/a~1b\x00", "/a~1b\x00"), (b"/\xff", "/\\xff"),
])
def test_unresolved_pointer_raises_quoting_the_whole_path(path, shown):
    with pytest.raises(RuntimeError) as raised:
        tovrel.parse(POINTER_DOC).root.pointer(path)
    assert str(raised.value) == f"json pointer '{shown}' could not be resolved"


def escape_token(key):
    return key.replace("~", "~0").replace("/", "~1")


def pointers_to_leaves(item, path=""):
    """(pointer, expected scalar) for every scalar of a reference tree, each
    object member reached through the first member of its name."""
    if isinstance(item, tuple):
        seen = set()
        for key, member in item[1]:
            if key not in seen:
                seen.add(key)
                yield from pointers_to_leaves(member, f"{path}/{escape_token(key)}")
    elif isinstance(item, list):
        for index, element in enumerate(item):
            yield from pointers_to_leaves(element, f"{path}/{index}")
    else:
        yield path, item


@pytest.mark.parametrize("name", ["twitter_timeline.json", "citm_catalog.json", "tree-pretty.json"])
def test_pointer_to_every_scalar_of_a_corpus_file_matches_the_reference(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"{path} is missing")
    data = path.read_bytes()
    root = tovrel.parse(data).root
    for pointer, expected in pointers_to_leaves(reference(data)):
        assert to_python(root.pointer(pointer)) == expected, pointer


def test_to_python_gives_json_objects_with_every_number_a_float(corpus_files):
    for path in corpus_files:
        data = path.read_bytes()
        expected = json.loads(data, parse_int=float)
        converted = tovrel.parse(data).root.to_python()
        assert repr(converted) == repr(expected), path.name


def test_to_python_converts_below_any_value_and_keeps_the_last_of_repeated_keys():
    root = tovrel.parse('{"a": [1, -0.0, "é\\n", {"k": true, "k": null}], "b": false}').root
    assert repr(root.to_python()) == repr({"a": [1.0, -0.0, "é\n", {"k": None}], "b": False})
    assert root["a"][3].to_python() == {"k": None}
    assert root["a"][2].to_python() == "é\n"
    assert root["b"].to_python() is False
