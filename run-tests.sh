#!/usr/bin/env bash
# Sets up everything a fresh machine needs, builds the extension and runs the
# test suite against the installed module.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
exec .venv/bin/python -m pytest -q "$@"
