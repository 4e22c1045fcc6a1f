#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds (default 60).
# Seeds come from examples/ and the small files of ../shared; each harness
# keeps its growing corpus in build/fuzz/corpus/<harness>, and a crashing
# input is written to build/fuzz/crashes/. Exits non-zero on the first
# harness that finds a crash, a leak, a timeout or a broken invariant.
#   bash scripts/fuzz.sh          # one minute per harness
#   bash scripts/fuzz.sh 3600     # an hour per harness
#   FUZZ_CLANG=clang++-16 bash scripts/fuzz.sh   # this clang, not the first found
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
harnesses=(json toon decode marker pipeline)

# The core needs C++23 <expected> from the system's libstdc++, which hides it
# from a clang that announces concepts older than C++20's final form
# (__cpp_concepts < 202002L: clang before 19) although clang 16 and later
# implement what it uses. Take the first clang++ that compiles it as it is,
# else clang++-16 with the macro raised.
probe='#include <expected>
std::expected<int, int> f() { return 1; }
int main() { return *f() - 1; }'
cxx=""
cxx_flags=""
for candidate in ${FUZZ_CLANG:-clang++ clang++-20 clang++-19 clang++-18 clang++-17 clang++-16}; do
  command -v "$candidate" >/dev/null || continue
  if echo "$probe" | "$candidate" -std=c++2b -x c++ - -o /dev/null 2>/dev/null; then
    cxx=$(command -v "$candidate")
    break
  fi
done
fallback=clang++-16
if [ -n "${FUZZ_CLANG:-}" ]; then fallback=$FUZZ_CLANG; fi
if [ -z "$cxx" ] && command -v "$fallback" >/dev/null; then
  cxx=$(command -v "$fallback")
  cxx_flags="-U__cpp_concepts -D__cpp_concepts=202002L"
fi
if [ -z "$cxx" ]; then
  echo "fuzz.sh: no clang++ with C++23 <expected> found; run scripts/install-deps.sh" >&2
  exit 1
fi
# libstdc++ 12 calls its deprecated std::get_temporary_buffer from
# std::stable_sort, and clang 19 reports that in the library's header, fatally
# under -Werror. Where this clang does, fuzz/libstdcxx_prelude.h silences that
# one warning for the library's header alone, ahead of every unit.
sort_probe='#include <algorithm>
#include <vector>
int main() { std::vector<int> v{2, 1}; std::stable_sort(v.begin(), v.end()); return v[0] - 1; }'
# shellcheck disable=SC2086  # cxx_flags holds several flags
if ! echo "$sort_probe" | "$cxx" $cxx_flags -std=c++2b -Wall -Werror -x c++ - -o /dev/null 2>/dev/null; then
  cxx_flags="$cxx_flags -include $PWD/fuzz/libstdcxx_prelude.h"
fi
echo "fuzz.sh: $cxx $cxx_flags"

# A build configured with another clang starts afresh (CMake keeps its first
# compiler); the corpora stay.
if [ -f build/fuzz/CMakeCache.txt ] &&
  ! grep -qxE "CMAKE_CXX_COMPILER:[A-Z]+=$cxx" build/fuzz/CMakeCache.txt; then
  rm -rf build/fuzz/CMakeCache.txt build/fuzz/CMakeFiles
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "fuzz_$h"); done
cmake --build build/fuzz -j "$(nproc 2>/dev/null || echo 2)" "${targets[@]}"

seeds=build/fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds" build/fuzz/crashes
find examples -maxdepth 1 -type f -size -64k -exec cp {} "$seeds" \;
if [ -d ../shared ]; then
  find ../shared/corpus ../shared/toon -type f -size -16k 2>/dev/null | head -200 |
    while read -r f; do cp "$f" "$seeds/$(echo "$f" | tr '/' '_')"; done
fi
printf '{"__qm_dict__":[{"__qm_cols__":["k"],"__qm_rows__":[[1],[2]]}],"__qm_data__":[{"__qm_ref__":0}]}' \
  > "$seeds/frames.json"
printf '__qm_logfold1__\n["a \\u0000 b\\n"]\n0 1\n0 22' > "$seeds/logfold.txt"
printf '__qm_logfold2__\n["a \\u0000 b\\n"]\n0 1\nfree line\n\n0 22' > "$seeds/logfold2.txt"
printf '[quillmere:retrieve hash=%064d namespace=logs]' 0 > "$seeds/marker.txt"
printf 'items[2]{id,name}:\n  1,a\n  2,b\n' > "$seeds/table.toon"
# Reference forms (the first byte picks fuzz_decode's mode: 8 alone, 9 in requests,
# 10 the numbered-lines form).
printf '\010["https://a.example.com/x/","0123456789abcdef"]\n\302\247a y \302\247b \302\247\302\247' \
  > "$seeds/refs.txt"
printf '\011["https://a.example.com/x/"]\n\302\247a\302\247a' > "$seeds/refs_request.txt"
printf '\012[[1,4,97,3,":"],[6,2,1,6,"\\t"]]\n[File]\nx\n y\nz\n\nq\nr\ns' > "$seeds/lines.txt"
printf '\012x\n 98:a\n 99:b\n100:c\n101:d\n  7\te' > "$seeds/lines_plain.txt"
# Chat requests of the Responses and Gemini shapes (fuzz_pipeline's first byte: format
# 7 or 8, balanced), one result each that reads as JSON and one Gemini object response.
printf '\020{"input":[{"type":"function_call","call_id":"c","name":"f"},'\
'{"type":"function_call_output","call_id":"c","output":"[{\\"a\\":1},{\\"a\\":2}]"},'\
'{"role":"user","content":"ok"}]}' > "$seeds/responses.json"
printf '\021{"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"user","parts":['\
'{"functionResponse":{"name":"f","response":{"rows":[{"a":1},{"a":2}]}}},'\
'{"functionResponse":{"name":"f","response":{"__qm_result1__":"__qm_toon1__\\na: 1"}}}]}]}' \
  > "$seeds/gemini.json"
# Strings that tempt redaction across their ends (fuzz_pipeline: the first
# byte picks the format, 12 json, 10 openai_json, 11 anthropic_json, all balanced).
printf '\014{"homepage":"http://example.com","email":"alice@example.org","k":"https:\\/\\/u:p@h"}' \
  > "$seeds/redact_json.json"
turns='[{"role":"user","content":"http://example.com"},{"role":"assistant","content":"ok"},'
turns+='{"role":"user","content":"admin:pw@host Bearer abc123def456"}]'
printf '\012{"model":"m","messages":%s}' "$turns" > "$seeds/redact_openai.json"
printf '\013{"model":"m","system":"s","messages":%s}' "$turns" > "$seeds/redact_anthropic.json"

status=0
for h in "${harnesses[@]}"; do
  corpus=build/fuzz/corpus/$h
  mkdir -p "$corpus"
  log=build/fuzz/$h.log
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$h-" \
    "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$h: ${runs:-?} executions in ${seconds}s, exit $rc"
  if [ $rc -ne 0 ]; then
    tail -40 "$log" >&2
    status=$rc
  fi
done
exit $status
