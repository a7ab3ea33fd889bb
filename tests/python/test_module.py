"""The module's namespace, its Type enumeration, the classes' missing
constructors, its version gate and the symbols its shared object exports."""

import ast
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tovrel
from conftest import REPO, run_python

TYPE_MEMBERS = [("NULL", 0), ("BOOL", 1), ("NUMBER", 2), ("STRING", 3), ("ARRAY", 4), ("OBJECT", 5)]


def test_namespace_holds_exactly_the_public_names():
    public = sorted(name for name in dir(tovrel) if not name.startswith("_"))
    assert public == sorted(["parse", "read_file", "Document", "Value", "Type"]
                            + [name for name, _ in TYPE_MEMBERS]
                            + ["loads", "load", "dumps", "dump", "JSONDecodeError"])


def test_docstring_names_the_parser_and_ends_with_bindings():
    first_line, _, rest = tovrel.__doc__.partition("\n")
    assert first_line == "tovrel: high performance JSON parser"
    assert rest.split()[-1] == "bindings"


def test_type_members_in_order_with_their_values():
    assert [(name, int(member)) for name, member in tovrel.Type.__members__.items()] == TYPE_MEMBERS


@pytest.mark.parametrize("name,number", TYPE_MEMBERS)
def test_type_member_behaves_as_a_plain_enumeration(name, number):
    member = getattr(tovrel.Type, name)
    assert getattr(tovrel, name) is member
    assert (member.name, member.value, int(member)) == (name, number, number)
    assert member == number and number == member
    assert member != number + 1
    assert tovrel.Type(number) == member
    assert hash(member) == hash(number)
    assert {member: "x"}[tovrel.Type(number)] == "x"


def test_type_is_not_arithmetic():
    with pytest.raises(TypeError):
        tovrel.Type.NULL < tovrel.Type.BOOL  # noqa: B015
    with pytest.raises(TypeError):
        tovrel.Type.BOOL | tovrel.Type.NUMBER  # noqa: B015


@pytest.mark.parametrize("cls", [tovrel.Document, tovrel.Value])
def test_classes_cannot_be_constructed_from_python(cls):
    with pytest.raises(TypeError):
        cls()


def test_arguments_are_positional_only():
    with pytest.raises(TypeError):
        tovrel.parse(json="1")
    with pytest.raises(TypeError):
        tovrel.parse("{}").root.get(key="a")


GATE_MESSAGE = ("Python version mismatch: module was compiled for Python {}, "
                "but the interpreter version is incompatible: {}.")

# Loads a module file under any name suffix. Binding is lazy so that a build
# for another version gets as far as its entry point even when it refers to
# functions this interpreter lacks: the gate runs before any of them is used.
LOAD_BY_PATH = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("tovrel", sys.argv[1])
spec = importlib.util.spec_from_file_location("tovrel", sys.argv[1], loader=loader)
try:
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
except ImportError as error:
    sys.stdout.write("ImportError: " + str(error))
else:
    sys.stdout.write("imported " + module.parse("[1]").root.type.name)
"""


def builds_for_other_versions():
    """Modules built in this checkout's build directories for other CPython
    versions, with the version each was built for."""
    own_suffix = sysconfig.get_config_var("EXT_SUFFIX")
    found = []
    for path in sorted(REPO.glob("build*/python/module/tovrel.cpython-3*.so")):
        if not path.name.endswith(own_suffix):
            tag = re.search(r"cpython-3(\d+)", path.name).group(1)
            found.append((path, f"3.{tag}"))
    return found


def test_own_build_loads_by_path():
    result = run_python(LOAD_BY_PATH, tovrel.__file__)
    assert result.stdout == "imported ARRAY", result.stderr


@pytest.mark.parametrize("path,version", builds_for_other_versions() or
                         [pytest.param(None, None, marks=pytest.mark.skip(
                             reason="no build for another CPython version in this checkout"))])
def test_build_for_another_version_refuses_to_load(path, version):
    result = run_python(LOAD_BY_PATH, str(path))
    assert result.stdout == "ImportError: " + GATE_MESSAGE.format(version, sys.version), result.stderr


def test_shared_object_exports_only_the_core_functions_and_the_entry_point():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    listing = subprocess.run([nm, "-D", "--defined-only", tovrel.__file__], capture_output=True,
                             text=True, check=True).stdout
    exported = sorted(re.findall(r"^[0-9a-f]+ \w (\S+)$", listing, re.MULTILINE))
    listed = (REPO / "tests" / "exported_symbols.txt").read_text().split()
    assert exported == sorted(listed + ["PyInit_tovrel"])


SUBINTERPRETERS = """
import _interpreters
code = "import tovrel; assert tovrel.parse('[5]').root[0].get_int() == 5"
for gil in ("shared", "own"):
    interpreter = _interpreters.create(_interpreters.new_config("isolated", gil=gil))
    failure = _interpreters.exec(interpreter, code)
    print(gil, "imported" if failure is None else failure.msg)
    _interpreters.destroy(interpreter)
"""


@pytest.mark.skipif(sys.version_info < (3, 13), reason="sub-interpreters are configurable from 3.13")
def test_subinterpreters_import_the_module_only_when_they_share_the_lock():
    result = run_python(SUBINTERPRETERS)
    assert result.stdout.splitlines() == [
        "shared imported", "own module tovrel does not support loading in subinterpreters"
    ], result.stderr


def stub_members(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def public(names):
    return {name for name in names if not name.startswith("_")}


def test_stubs_describe_the_runtime_module():
    tree = ast.parse((REPO / "python" / "tovrel.pyi").read_text())
    assert ast.get_docstring(tree, clean=False).strip() == tovrel.__doc__
    assert public(stub_members(tree.body)) == public(dir(tovrel))
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    for node in classes:
        runtime = vars(getattr(tovrel, node.name))
        assert public(stub_members(node.body)) == public(runtime), node.name
        for protocol in ("__len__", "__getitem__", "__contains__"):
            assert (protocol in stub_members(node.body)) == (protocol in runtime), (node.name, protocol)
