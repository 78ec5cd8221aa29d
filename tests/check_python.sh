#!/bin/sh
# Builds the Python package's wheel as a user would (pip wheel on a copy of
# the tree), installs it into a fresh virtual environment and runs the
# package's pytest tests against that installed copy. Arguments: the source
# tree, a directory of the build tree for the package, and the vzip program
# (whose streams the tests compare with the package's). Exit 77 (skipped)
# when the system's python3 lacks what this needs.
set -eu
src=$1
out=$2
vzip=$3

# The first python3 on PATH may be a private installation without Debian's
# packages; the system's own is tried next.
python=
for candidate in python3 /usr/bin/python3; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  if "$candidate" -c '
import importlib.util, os, sysconfig
modules = ("ensurepip", "venv", "pip", "setuptools", "wheel", "pytest")
headers = os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
raise SystemExit(not headers or None in map(importlib.util.find_spec, modules))
' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "skipped: no python3 with its headers, venv, pip, setuptools, wheel and pytest" \
    "(python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pytest)"
  exit 77
fi

# Nothing is written into the source tree: the build runs on a copy of what
# it reads, and there is no byte code and no pytest cache.
export PYTHONDONTWRITEBYTECODE=1
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
rm -rf "$out/tree" "$out/dist" "$out/venv"
mkdir -p "$out/tree"
cp -R "$src/CMakeLists.txt" "$src/include" "$src/src" "$src/python" "$out/tree/"
rm -rf "$out/tree/python/build" "$out/tree/python"/*.egg-info

"$python" -m pip wheel -q --no-build-isolation --no-deps -w "$out/dist" "$out/tree/python"
# The system's pytest (and mypy, where installed) stay visible in the
# environment; the package itself comes only from the wheel.
"$python" -m venv --system-site-packages "$out/venv"
"$out/venv/bin/python" -m pip install -q --no-deps "$out/dist"/vozidu-*.whl

cd "$out"
VOZIDU_INSTALLED_IN="$out/venv" VOZIDU_VZIP="$vzip" \
  "$out/venv/bin/python" -m pytest -q -p no:cacheprovider -rs "$src/python/tests"
