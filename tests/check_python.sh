#!/bin/sh
# Builds the Python package into the build tree and runs its tests with
# pytest. Arguments: the source tree and a directory of the build tree for
# the package. Exit 77 (skipped) when no python3 has the C headers,
# setuptools and pytest.
set -eu
src=$1
out=$2

# The first python3 on PATH may be one without the packages (a private
# installation, say); the system's own is tried next.
python=
for candidate in python3 /usr/bin/python3; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  if "$candidate" -c '
import os, sysconfig, setuptools, pytest
raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || { echo "no python3 with its headers, setuptools and pytest (python3-dev python3-setuptools python3-pytest)"; exit 77; }

# Nothing is written into the source tree: no byte code, no pytest cache.
export PYTHONDONTWRITEBYTECODE=1
"$python" "$src/python/setup.py" -q build --build-base "$out/temp" --build-lib "$out/lib" --parallel 2
cd "$out"
PYTHONPATH="$out/lib" "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
