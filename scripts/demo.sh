#!/usr/bin/env bash
# Builds quillmere and compresses a sample payload, printing the output and the
# report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)" --target quillmere_compress
build/release/examples/quillmere_compress examples/sample_api_response.json json balanced
