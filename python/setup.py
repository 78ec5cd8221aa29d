"""Builds the vozidu Python package: the codec library's sources and the
extension module compiled into one shared object, so nothing else needs to
be installed first. The package's metadata is in pyproject.toml; this file
adds the extension and the version, which both come from the project's
top directory (src/sources.txt and CMakeLists.txt).

    python3 -m pip install --no-build-isolation ./python
"""
import os
import re

from setuptools import Extension, setup

# Paths are given relative to this directory, as setuptools wants them.
os.chdir(os.path.dirname(os.path.abspath(__file__)))
ROOT = ".."


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vozidu VERSION ([0-9.]+)", f.read()).group(1)


def library_sources():
    """The library's sources as CMake builds them: src/sources.txt."""
    src = ROOT + "/src"
    with open(os.path.join(src, "sources.txt"), encoding="utf-8") as f:
        lines = (line.strip() for line in f)
        return [src + "/" + line for line in lines if line and not line.startswith("#")]


VERSION = project_version()

extension = Extension(
    "vozidu._vozidu",
    sources=["_vozidu.cpp"] + library_sources(),
    include_dirs=[ROOT + "/include", ROOT + "/src"],
    define_macros=[("VOZIDU_PACKAGE_VERSION", '"%s"' % VERSION), ("VOZIDU_LIBRARY_VERSION", '"%s"' % VERSION)],
    language="c++",
    extra_compile_args=["-std=c++17", "-O2", "-Wall", "-Wextra", "-fvisibility=hidden", "-pthread"],
    extra_link_args=["-pthread"],
)

setup(version=VERSION, ext_modules=[extension])
