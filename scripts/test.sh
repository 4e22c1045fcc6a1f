#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suite (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the release wheel's own
# checks, and the Python suite against that wheel installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

echo "== redis-server for the retrieval store tests"
source scripts/redis_for_tests.sh

echo "== C++ build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

echo "== C++ tests under ASan + UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs" --target quillmere_core_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure --no-tests=error -j "$jobs"

if [ -f pyproject.toml ]; then
  echo "== Python module and tests"
  python3 -m venv build/venv
  build/venv/bin/python -m pip install -q --upgrade pip
  build/venv/bin/python -m pip install -q -r python/requirements-test.txt
  # The tests run against the wheel as released: sdist, wheel built from the
  # sdist, auditwheel repair; then the wheel is checked on its own. It is
  # installed with its extras, so that the proxy and the MCP server are tested.
  PYTHON=build/venv/bin/python bash scripts/build_wheel.sh -C cmake.define.QM_WERROR=ON
  build/venv/bin/python -m pip uninstall -q -y quillmere
  wheel=$(ls build/dist/wheelhouse/quillmere-*.whl)
  build/venv/bin/python -m pip install -q "${wheel}[proxy,mcp]"
  bash scripts/check_wheel.sh
  export QM_BUILD_DIR="$PWD/build/release"
  export QM_HYPOTHESIS_PROFILE=fixed
  set +e
  build/venv/bin/python -m pytest -q python/tests
  status=$?
  set -e
  # 5 means no tests were collected, which is a failure of its own here.
  [ $status -eq 0 ] || exit $status

  echo "== Reference leak check"
  build/venv/bin/python bench/leak_check.py
fi

# Keeps the libFuzzer harnesses building and passing: a few seconds each.
echo "== Fuzz smoke"
bash scripts/fuzz.sh 6
