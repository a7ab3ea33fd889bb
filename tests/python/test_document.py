"""parse, read_file and Document: outcomes, error reports, argument types,
failures, and the lifetime of the native document."""

import gc
import os
import tracemalloc
import weakref
from pathlib import Path

import pytest

import tovrel
from conftest import reference, run_python, to_python

SAMPLE = '{"name": "Zoë ☃", "list": [1, -2.5e3, true, false, null], "nested": {"k": "v\\n"}}'


def as_str(text):
    return text


def as_bytes(text):
    return text.encode()


def as_bytearray(text):
    return bytearray(text.encode())


TEXT_FORMS = [as_str, as_bytes, as_bytearray]


@pytest.mark.parametrize("form", TEXT_FORMS)
def test_str_bytes_and_bytearray_give_the_same_document(form):
    doc = tovrel.parse(form(SAMPLE))
    assert (doc.is_valid, doc.error, doc.error_offset) == (True, "success", 0)
    assert to_python(doc.root) == reference(SAMPLE)


# (text, message, byte offset); every text holds "é" (two UTF-8 bytes) before
# the error where it can, so a character index would be smaller.
ERRORS = [
    ("", "empty input or whitespace only", 0),
    (" \n\t ", "empty input or whitespace only", 4),
    ('"é', "unexpected token", 3),
    ('["é", nul]', "invalid keyword (expected true, false, or null)", 7),
    ('["é" 2]', "missing comma separator", 6),
    ('{"é" 1}', "missing colon separator", 6),
    ('["é",]', "trailing comma is not allowed", 6),
    ('["é", 1', "unclosed container", 8),
    ('["é", 01]', "invalid json number format", 7),
    ('["é", "\\x"]', "invalid escape sequence inside string", 7),
    ('"é" 1', "unexpected token", 5),
    ("[" * 1001 + "]" * 1001, "nesting depth limit exceeded", 1000),
]


@pytest.mark.parametrize("form", TEXT_FORMS)
@pytest.mark.parametrize("text,message,offset", ERRORS)
def test_invalid_text_gives_a_document_reporting_the_error(form, text, message, offset):
    doc = tovrel.parse(form(text))
    assert (doc.is_valid, doc.error, doc.error_offset) == (False, message, offset)
    with pytest.raises(RuntimeError, match="^invalid document$"):
        doc.root


def test_error_offset_counts_utf8_bytes_not_characters():
    text = '["ü€😀", tru]'
    doc = tovrel.parse(text)
    assert doc.error_offset == len(text[:text.index("tru")].encode()) == 14
    assert text.index("tru") == 8


def test_bytes_are_taken_byte_for_byte():
    doc = tovrel.parse(b'["\xff"]')
    assert (doc.error, doc.error_offset) == ("invalid utf-8 sequence in string", 1)


def test_nul_bytes_are_part_of_the_text():
    doc = tovrel.parse("[1]\x00")
    assert (doc.is_valid, doc.error, doc.error_offset) == (False, "unexpected token", 3)


@pytest.mark.parametrize("argument", [123, None, 1.5, ["[]"], memoryview(b"[]"), "\ud800"])
def test_parse_refuses_other_arguments_with_type_error(argument):
    with pytest.raises(TypeError):
        tovrel.parse(argument)


@pytest.mark.parametrize("argument", [123, None, "\udcff"])
def test_read_file_refuses_other_arguments_with_type_error(argument):
    with pytest.raises(TypeError):
        tovrel.read_file(argument)


def test_read_file_matches_parse_over_the_corpus(corpus_files):
    for path in corpus_files:
        data = path.read_bytes()
        from_file = tovrel.read_file(str(path))
        assert from_file.is_valid, (path.name, from_file.error, from_file.error_offset)
        expected = reference(data)
        assert to_python(from_file.root) == expected, path.name
        assert to_python(tovrel.parse(data).root) == expected, path.name


@pytest.mark.parametrize("form", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_read_file_accepts_str_bytes_and_bytearray_paths(tmp_path, form):
    path = tmp_path / "doc.json"
    path.write_text('{"a": [1]}')
    doc = tovrel.read_file(form(str(path)))
    assert doc.is_valid and doc.root["a"][0].get_int() == 1


@pytest.mark.parametrize("content,message,offset", [
    (b"", "empty input or whitespace only", 0),
    (b"[1,", "unclosed container", 3),
])
def test_read_file_of_invalid_content_gives_an_invalid_document(tmp_path, content, message, offset):
    path = tmp_path / "doc.json"
    path.write_bytes(content)
    doc = tovrel.read_file(str(path))
    assert (doc.is_valid, doc.error, doc.error_offset) == (False, message, offset)


def test_read_file_of_a_missing_file_raises_with_the_path(tmp_path):
    path = str(tmp_path / "missing ☃.json")
    with pytest.raises(RuntimeError) as raised:
        tovrel.read_file(path)
    assert str(raised.value) == "failed to read or parse file: " + path


def test_read_file_quotes_a_path_given_as_bytes_that_are_not_utf8(tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/\xff.json"
    with pytest.raises(RuntimeError) as raised:
        tovrel.read_file(path)
    assert str(raised.value) == "failed to read or parse file: " + str(tmp_path) + "/\\xff.json"


def test_read_file_refuses_a_path_with_a_nul_byte(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text("[1]")
    with pytest.raises(RuntimeError) as raised:
        tovrel.read_file(str(path) + "\x00ignored")
    assert str(raised.value) == "failed to read or parse file: " + str(path) + "\x00ignored"


def test_document_properties_are_read_only():
    doc = tovrel.parse("[]")
    for name in ("is_valid", "error", "error_offset", "root"):
        with pytest.raises(AttributeError):
            setattr(doc, name, None)


def test_each_root_access_gives_a_new_value():
    doc = tovrel.parse("[1]")
    assert doc.root is not doc.root


REFUSE_DOCUMENT = """
import ctypes, sys, tovrel
refuse = ctypes.CDLL(None).tovrel_test_refuse_doc_allocs
for attempt in range(2):
    refuse(1)
    try:
        tovrel.{call}
    except RuntimeError as error:
        print("RuntimeError:", error)
print(tovrel.parse("[7]").root[0].get_int())
"""


@pytest.mark.parametrize("call,message", [
    ('parse("[1]")', "failed to allocate document"),
    ("read_file(sys.argv[1])", "failed to read or parse file: {path}"),
])
def test_document_allocation_failure_raises(tmp_path, call, message):
    shim = Path(tovrel.__file__).with_name("libtovrel_failing_alloc.so")
    if not shim.exists():
        pytest.skip("the allocation-failure shim is not built next to the module")
    path = tmp_path / "doc.json"
    path.write_text("[1]")
    env = dict(os.environ, LD_PRELOAD=str(shim))
    result = run_python(REFUSE_DOCUMENT.format(call=call), str(path), env=env)
    expected = "RuntimeError: " + message.format(path=path)
    assert result.stdout.splitlines() == [expected, expected, "7"], result.stderr


def test_value_keeps_its_document_alive():
    doc = tovrel.parse('{"key": ["zero-copy string", "esc\\u00e9ped"]}')
    array = doc.root["key"]
    watcher = weakref.ref(doc)
    del doc
    gc.collect()
    assert watcher() is not None
    assert [v.get_str() for v in array.values()] == ["zero-copy string", "escéped"]
    del array
    gc.collect()
    assert watcher() is None


def test_document_without_values_is_released():
    watcher = weakref.ref(tovrel.parse("[1]"))
    gc.collect()
    assert watcher() is None


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def parse_and_navigate(text):
    doc = tovrel.parse(text)
    root = doc.root
    records = root["records"].values()
    first = records[0]
    total = sum(len(record["name"].get_str()) for record in records)
    total += first["id"].get_int() + len(first.keys()) + len(first.items())
    return total + len(root.pointer("/records/3/plain").get_str())


def test_memory_stays_flat_over_many_parses():
    # Escaped names live in the document's arena, plain ones point into the
    # private copy of the text: both must go with the document.
    records = ",".join(f'{{"id": {i}, "name": "n\\u00e9{i}", "plain": "p{i}"}}' for i in range(100))
    text = '{"records": [' + records + "]}"
    for _ in range(500):
        parse_and_navigate(text)
    gc.collect()
    native_before = resident_bytes()
    for _ in range(10000):
        parse_and_navigate(text)
    gc.collect()
    native_growth = resident_bytes() - native_before
    tracemalloc.start()
    python_before = tracemalloc.get_traced_memory()[0]
    for _ in range(1000):
        parse_and_navigate(text)
    gc.collect()
    python_growth = tracemalloc.get_traced_memory()[0] - python_before
    tracemalloc.stop()
    # Losing only the first arena chunk of each document would be 640 MB.
    assert native_growth < 4 * 1024 * 1024
    assert python_growth < 64 * 1024


@pytest.mark.parametrize("form", [as_bytes, as_str])
def test_bytes_and_str_are_parsed_in_place_and_kept_alive(form):
    import sys
    text = form(SAMPLE + " " * 3)
    before = sys.getrefcount(text)
    doc = tovrel.parse(text)
    assert sys.getrefcount(text) == before + 1
    name = doc.root["name"]
    del doc, text
    gc.collect()
    assert name.get_str() == "Zoë ☃"


def test_bytearray_is_copied_so_later_changes_do_not_reach_the_document():
    text = as_bytearray('{"name": "before"}')
    doc = tovrel.parse(text)
    text[10:16] = b"AFTER!"
    assert doc.root["name"].get_str() == "before"
