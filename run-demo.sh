#!/usr/bin/env bash
# Sets up everything a fresh machine needs, builds the extension and runs the
# demo host (see --help).
set -euo pipefail
root=$(dirname "$0")
"$root/scripts/setup.sh"
exec "$root/.venv/bin/python" "$root/demo/main.py" "$@"
