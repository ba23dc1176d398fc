#!/usr/bin/env bash
# Installs the package and runs the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q numpy .
python3 examples/quickstart.py
