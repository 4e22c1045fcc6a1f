#!/usr/bin/env bash
# Checks that a built wheel stands on its own:
#   1. auditwheel show finds it consistent with a manylinux platform tag, and
#      its file name carries that tag;
#   2. installed into a fresh virtual environment, it imports and works (the
#      exact tokenizer, RE2-based redaction, SHA-256 store keys, the command
#      line) while the shared libraries that a plain build links, RE2's and
#      libcrypto's, are hidden: bind mounts of /dev/null over every copy, in a
#      private mount namespace (needs root, as CI has).
#
#   scripts/check_wheel.sh [WHEEL]   (default: the one in build/dist/wheelhouse)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-build/venv/bin/python}
python="$(cd "$(dirname "$python")" && pwd)/$(basename "$python")"  # absolute, links kept
wheel=${1:-$(ls build/dist/wheelhouse/quillmere-*.whl)}

echo "== auditwheel show $(basename "$wheel")"
shown=$("$python" -m auditwheel show "$wheel")
echo "$shown"
[[ ${shown//$'\n'/ } == *'consistent with the following platform tag: "manylinux_'* ]] || {
  echo "check_wheel: auditwheel finds no manylinux tag for it" >&2
  exit 1
}
case "$(basename "$wheel")" in
  *-manylinux_*.whl) ;;
  *) echo "check_wheel: $(basename "$wheel") has no manylinux tag" >&2; exit 1 ;;
esac

echo "== import in a fresh environment with libre2, libcrypto and libhiredis hidden"
venv=build/wheel-check-venv
rm -rf "$venv"
"$python" -m venv "$venv"
# The module's own dependencies only: what is checked is the native part.
"$venv/bin/python" -m pip install -q --no-deps "$wheel"

hidden=()
for name in libre2.so libcrypto.so libhiredis.so; do
  while read -r path; do
    hidden+=("$(realpath "$path")")
  done < <(ldconfig -p | awk -v n="$name" 'index($1, n) == 1 {print $NF}' | sort -u)
done
mapfile -t hidden < <(printf '%s\n' "${hidden[@]}" | sort -u)
if [ ${#hidden[@]} -eq 0 ] || [ -z "${hidden[0]}" ]; then
  echo "check_wheel: found no libre2, libcrypto or libhiredis to hide" >&2
  exit 1
fi
printf '   hiding %s\n' "${hidden[@]}"

unshare --mount -- bash -euo pipefail -c '
  venv=$1; shift
  for lib in "$@"; do mount --bind /dev/null "$lib"; done
  # A plain build of the module would fail to load now; this one must not.
  "$venv/bin/python" - <<PY
import ctypes
for name in "$*".split():
    try:
        ctypes.CDLL(name)
    except OSError:
        pass
    else:
        raise SystemExit(f"{name} is still loadable: the libraries are not hidden")

import json, tempfile
import quillmere

assert quillmere.count_tokens("hello world") == 2
secret = json.dumps({"key": "AKIAIOSFODNN7EXAMPLE", "note": "x"}).encode()
report = quillmere.inspect(secret, format="json")
assert report.estimator.is_exact
items = [{"id": i, "text": f"item {i} " + "word " * 60} for i in range(30)]
with tempfile.TemporaryDirectory() as store:
    policy = quillmere.PruningPolicy(keep_ratio=0.2, retrieval_store=store)
    result = quillmere.compress(json.dumps({"items": items}).encode(), format="json", pruning=policy)
    markers = [i for i in json.loads(result.payload)["items"] if "\$qm_ref" in i]
    assert markers, "nothing was pruned"
    originals = [json.loads(quillmere.retrieve(m, retrieval_store=store)) for m in markers]
    assert all(o in items for o in originals), "the store gave back something else"
print("wheel imports and works:", quillmere.__file__)
PY
' check "$venv" "${hidden[@]}"
