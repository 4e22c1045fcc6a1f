"""Compresses a sample payload and prints the result with a short report."""

import json
import sys

import quillmere

path = sys.argv[1] if len(sys.argv) > 1 else "examples/sample_api_response.json"
fmt = sys.argv[2] if len(sys.argv) > 2 else "json"
with open(path, "rb") as f:
    payload = f.read()

result = quillmere.compress(payload, format=fmt, preset="balanced")
report = result.report
print(result.text)
print()
print(
    f"tokens: {report.original_tokens} -> {report.compressed_tokens} "
    f"(saved {report.saved_tokens}, {report.savings_pct:.1f} %), "
    f"estimator {report.estimator.backend}, status {report.raw['status']}"
)
for t in report.raw["transforms"]:
    reason = f" ({t['skipped_reason']})" if t["skipped_reason"] else ""
    print(f"  {t['id']:<18} {t['status']}{reason}: {t['tokens_before']} -> {t['tokens_after']}")
if fmt == "json":
    restored = json.loads(quillmere.decode(result.payload))
    print("decode() restores the original document:", restored == json.loads(payload))
