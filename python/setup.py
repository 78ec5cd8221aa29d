"""Builds the vozidu Python package: the codec library's sources and the
extension module compiled into one shared object, so nothing else needs to
be installed first.

    python3 python/setup.py install --user
"""
import glob
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# Package paths are taken relative to this directory.
os.chdir(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vozidu VERSION ([0-9.]+)", f.read()).group(1)


def library_sources():
    rooms = ("common", "model", "stream", "api")
    return sorted(path for room in rooms for path in glob.glob(os.path.join(ROOT, "src", room, "*.cpp")))


extension = Extension(
    "vozidu._vozidu",
    sources=[os.path.join(HERE, "_vozidu.cpp")] + library_sources(),
    include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src")],
    language="c++",
    extra_compile_args=["-std=c++17", "-O2", "-Wall", "-Wextra", "-fvisibility=hidden", "-pthread"],
    extra_link_args=["-pthread"],
)

setup(
    name="vozidu",
    version=project_version(),
    description="Symbol-ranking compression: one-shot, incremental and file objects",
    long_description=open(os.path.join(HERE, "README.md"), encoding="utf-8").read(),
    long_description_content_type="text/markdown",
    license="MIT",
    classifiers=[
        "License :: OSI Approved :: MIT License",
        "Programming Language :: Python :: 3",
        "Programming Language :: C++",
        "Topic :: System :: Archiving :: Compression",
    ],
    python_requires=">=3.7",
    packages=["vozidu"],
    ext_modules=[extension],
    zip_safe=False,
)
