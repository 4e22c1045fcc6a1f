#!/usr/bin/env bash
# Builds and installs the quillmere module into a virtual environment, then
# compresses a sample payload and prints the output with a short report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip
build/venv/bin/python -m pip install -q .
build/venv/bin/python examples/demo.py examples/sample_api_response.json json
