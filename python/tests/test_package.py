"""The package as installed: where it comes from, its version, signatures,
docstrings and type stub, and its levels against vzip's streams."""

import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vozidu

from test_coding import binary_data, pieces, text_data

TOP = pathlib.Path(__file__).resolve().parents[2]


def test_imported_from_the_installed_wheel():
    # The test suite installs the wheel into a fresh virtual environment and
    # names it here; run from elsewhere there is nothing to check.
    prefix = os.environ.get("VOZIDU_INSTALLED_IN")
    if not prefix:
        pytest.skip("not run against an installed copy (VOZIDU_INSTALLED_IN)")
    package = pathlib.Path(vozidu.__file__).resolve().parent
    assert pathlib.Path(prefix).resolve() in package.parents
    assert pathlib.Path(sys.prefix).resolve() == pathlib.Path(prefix).resolve()
    for name in ("py.typed", "__init__.pyi"):
        assert (package / name).is_file(), name


def test_version_is_the_projects():
    cmake = (TOP / "CMakeLists.txt").read_text(encoding="utf-8")
    assert vozidu.__version__ == re.search(r"project\(vozidu VERSION ([0-9.]+)", cmake).group(1)
    # The library's run-time version (vozidu_version() in C) says the same.
    assert vozidu.__version__ == vozidu._vozidu._library_version


def test_no_private_standard_modules():
    code = "import sys, vozidu; print(sorted(m for m in sys.modules if m.startswith('_compression')))"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout == "[]\n"


@pytest.mark.parametrize(
    "function, signature",
    [
        (vozidu.compress, "(data, level=%d, *, context=None, match=None, passes=None, threads=1, check=True, "
                          "block_size=None)"),
        (vozidu.decompress, "(data, *, threads=0)"),
        (vozidu.Compressor, "(level=%d, *, context=None, match=None, passes=None, threads=1, check=True, "
                            "block_size=None)"),
        (vozidu.Compressor.compress, "(self, data, /)"),
        (vozidu.Compressor.flush, "(self, /)"),
        (vozidu.Decompressor, "()"),
        (vozidu.Decompressor.decompress, "(self, /, data, max_length=-1)"),
        (vozidu.open, "(filename, mode='rb', compresslevel=%d, encoding=None, errors=None, newline=None, *, "
                      "context=None, match=None, passes=None, threads=1, check=True, block_size=None)"),
    ],
    ids=lambda value: getattr(value, "__qualname__", None),
)
def test_signatures(function, signature):
    if "%d" in signature:
        signature %= vozidu.DEFAULT_LEVEL
    assert str(inspect.signature(function)) == signature
    # Calls that the signature allows work.
    bound = inspect.signature(vozidu.compress).bind(b"x", 3, threads=2)
    assert vozidu.compress(*bound.args, **bound.kwargs) == vozidu.compress(b"x", level=3)


def test_everything_public_has_a_docstring():
    missing = []
    for name in vozidu.__all__:
        item = getattr(vozidu, name)
        if not isinstance(item, int):
            if not (item.__doc__ or "").strip():
                missing.append(name)
        if isinstance(item, type) and not issubclass(item, BaseException):
            for member, value in vars(item).items():
                if not member.startswith("_") and not (getattr(value, "__doc__", None) or "").strip():
                    missing.append(name + "." + member)
    assert missing == []


# ---- The type stub, checked with mypy where it is installed

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (python3-mypy)")


def run_mypy(tmp_path, *arguments):
    """mypy's module `arguments[0]` run in tmp_path, which takes its cache."""
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True, cwd=tmp_path)


@needs_mypy
def test_stub_agrees_with_the_module(tmp_path):
    # A constructor of a type made in C shows as (*args, **kwargs) to
    # stubtest, which then asks a stub without arguments for those too.
    (tmp_path / "allowed").write_text("vozidu.Decompressor.__init__\n")
    result = run_mypy(tmp_path, "mypy.stubtest", "--allowlist", "allowed", "vozidu")
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_stub_types_calls(tmp_path):
    (tmp_path / "good.py").write_text(
        "import vozidu\n"
        "packed: bytes = vozidu.compress(b'x', 9, context=2, threads=0)\n"
        "assert vozidu.decompress(memoryview(packed)) == b'x'\n"
        "with vozidu.open('f.vz', 'rt', encoding='utf-8') as t:\n"
        "    line: str = t.readline()\n"
        "with vozidu.open('f.vz', 'wb', 3) as b:\n"
        "    b.write(bytearray(b'y'))\n"
        "try:\n"
        "    vozidu.Decompressor().decompress(packed, max_length=10)\n"
        "except OSError:\n"
        "    pass\n")
    (tmp_path / "bad.py").write_text(
        "import vozidu\n"
        "vozidu.compress('text')\n"
        "vozidu.compress(b'x', level='9')\n"
        "with vozidu.open('f.vz', 'rt') as t:\n"
        "    data: bytes = t.read()\n")
    good = run_mypy(tmp_path, "mypy", "--strict", "good.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(tmp_path, "mypy", "bad.py")
    assert bad.returncode == 1
    assert sorted({int(line.split(":")[1]) for line in bad.stdout.splitlines() if ": error:" in line}) == [2, 3, 5]


# ---- Levels: the streams vzip writes

VZIP = os.environ.get("VOZIDU_VZIP", "")
LEVEL_DATA = text_data(60000, seed=3) + binary_data(40000, seed=4)


@pytest.mark.skipif(not os.path.isfile(VZIP), reason="vzip is not given (VOZIDU_VZIP)")
@pytest.mark.parametrize(
    "options, arguments",
    [((), {})]
    + [(("-%d" % level,), {"level": level}) for level in range(1, 10)]
    + [(("-9", "--context=2", "--passes=1"), {"level": 9, "context": 2, "passes": 1}),
       (("--fast", "--match=3"), {"level": 1, "match": 3}),
       (("-5", "--no-check"), {"level": 5, "check": False}),
       (("-9", "-B", "2K"), {"level": 9, "block_size": 2048}),
       (("-3", "--block-size=1K"), {"level": 3, "block_size": 1024}),
       (("-4", "--no-check"), {"level": 4, "check": False})],
    ids=lambda value: " ".join(value) if isinstance(value, tuple) else None,
)
def test_levels_are_vzips(tmp_path, options, arguments):
    # compress() knows the size of its data, as vzip knows a file's; a
    # Compressor and a file being written do not, as vzip does not a pipe's:
    # a level names the settings for that size, or for a large input.
    plain = tmp_path / "plain"
    plain.write_bytes(LEVEL_DATA)
    from_file = subprocess.run([VZIP, "-c", *options, str(plain)], capture_output=True, check=True).stdout
    from_pipe = subprocess.run([VZIP, "-c", *options], input=LEVEL_DATA, capture_output=True,
                               check=True).stdout
    assert vozidu.compress(LEVEL_DATA, **arguments) == from_file
    c = vozidu.Compressor(**arguments)
    assert b"".join(c.compress(p) for p in pieces(LEVEL_DATA, [4096, 70000])) + c.flush() == from_pipe
    path = tmp_path / "level.vz"
    level = arguments.pop("level", vozidu.DEFAULT_LEVEL)
    with vozidu.open(path, "wb", level, **arguments) as f:
        f.write(LEVEL_DATA)
    assert path.read_bytes() == from_pipe
