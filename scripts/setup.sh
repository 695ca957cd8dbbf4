#!/usr/bin/env bash
# Set-up of a fresh Debian 12 machine: system packages, a virtual environment in
# .venv with the pinned libraries, and the extension built and installed into it.
# Safe to run again; it builds only when a source has changed.
#
# --lint adds the tools of scripts/lint.sh and makes compiler warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-eng fonts-wqy-zenhei)
extras=test,demo
strict=OFF
if [ "${1:-}" = --lint ]; then
  packages+=(g++-mingw-w64-x86-64-posix)
  extras+=,lint
  strict=ON
fi

# Debian's interpreter comes without its headers and without venv.
python=${PYTHON:-python3.11}
if ! "$python" -c 'import ensurepip, os, sysconfig; os.stat(sysconfig.get_path("include") + "/Python.h")' 2>/dev/null; then
  packages+=(python3.11 python3.11-dev python3.11-venv)
  python=/usr/bin/python3.11
fi

missing=()
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing ${missing[*]} ..." >&2
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ -x .venv/bin/pip ] || "$python" -m venv .venv

sources=$(find src CMakeLists.txt pyproject.toml constraints.txt -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum)
stamp=.venv/built
if ! grep -qsF "$sources $extras" "$stamp"; then
  echo "Installing the libraries and building lib.ai (a few minutes the first time) ..." >&2
  .venv/bin/python -m pip install -qq --disable-pip-version-check -c constraints.txt \
    --config-settings "cmake.define.AI_WARNINGS_AS_ERRORS=$strict" ".[$extras]" >&2
  echo "$sources $extras" >"$stamp"
fi
