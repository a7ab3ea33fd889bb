#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, on a fresh machine too.
# Idempotent: a second run only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(cmake make g++ ninja-build pkg-config locales linux-perf libgtest-dev libbenchmark-dev libsimdjson-dev
              rapidjson-dev nlohmann-json3-dev
              clang libclang-rt-14-dev)  # clang and its libFuzzer runtime, for scripts/fuzz
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The Python module targets CPython 3.10 from pyenv; its tests run in .venv.
py310=""
if command -v pyenv >/dev/null 2>&1; then
  py310=$(ls -d "$(pyenv root)"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n1 || true)
fi
if [[ -z "$py310" ]]; then
  py310=$(command -v python3.10 || true)
fi
if [[ -z "$py310" ]]; then
  echo "setup: Python 3.10 not found (pyenv or PATH)" >&2
  exit 1
fi
if [[ ! -x .venv/bin/python ]] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2]==(3,10)' 2>/dev/null; then
  rm -rf .venv
  "$py310" -m venv .venv
fi
if ! .venv/bin/python -c 'import pybind11, pytest, orjson, simdjson, hypothesis' 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
fi
