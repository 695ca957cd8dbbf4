#!/usr/bin/env bash
# Everything that CI checks besides behaviour. Needs `scripts/setup.sh --lint`.
set -euo pipefail
cd "$(dirname "$0")/.."

find src -name '*.?pp' -print0 | xargs -0 .venv/bin/clang-format --dry-run --Werror
.venv/bin/ruff check --no-cache .
.venv/bin/ruff format --no-cache --check .
.venv/bin/python scripts/check_layout.py
.venv/bin/python scripts/make_stub.py --check
scripts/check-windows.sh
