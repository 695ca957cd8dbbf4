#!/usr/bin/env bash
# Compiles every source file for 64-bit Windows with MinGW, up to the syntax
# and type checks. Needs `scripts/setup.sh --lint`.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Python.h includes the pyconfig.h that lies beside it, hence the copy.
cp -rL "$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("include"))')" "$work/python"
cp scripts/windows/pyconfig.h "$work/python/"
pybind11=$(.venv/bin/python -c 'import pybind11; print(pybind11.get_include())')

compile=(x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Werror -fvisibility=hidden
         -DPYBIND11_SIMPLE_GIL_MANAGEMENT -Isrc -isystem "$work/python" -isystem "$pybind11")

echo '#include "ai/bridge/bridge.hpp"' >"$work/bridge.hpp"
"${compile[@]}" -x c++-header "$work/bridge.hpp" -o "$work/bridge.hpp.gch"
find src -name '*.cpp' -print0 |
  xargs -0 -n 1 -P "$(nproc)" "${compile[@]}" -include "$work/bridge.hpp" -fsyntax-only
