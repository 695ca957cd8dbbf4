#!/usr/bin/env bash
# Sets up everything a fresh machine needs, builds the extension and runs the
# demo host. Arguments are handed to demo/organise.py (see --help).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
exec .venv/bin/python demo/organise.py "$@"
