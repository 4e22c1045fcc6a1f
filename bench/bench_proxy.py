#!/usr/bin/env python3
"""Added latency of `quillmere proxy`: the same request sent straight to a test upstream
and through the proxy in front of it, on loopback.

The request is a ~100 KB agent request (OpenAI chat format): the SWE-agent
trajectory of ../shared/corpus/chat with a GitHub API answer added as a tool
result. Direct and proxied requests alternate over kept-alive connections;
the medians are compared, and the compression time of the same body (median of
`quillmere.compress` in this process) is subtracted from the difference: what
is left is the proxy's own cost, which should stay under 2 ms.

Usage: python3 bench/bench_proxy.py [--requests 300] [--preset balanced]
Needs the proxy extra (aiohttp, prometheus_client) and the installed package.
"""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "python" / "tests"))

from proxy_support import ProxyProcess  # noqa: E402
from upstream_server import UpstreamServer  # noqa: E402

import quillmere  # noqa: E402

CORPUS = REPO.parent / "shared" / "corpus"
TARGET_BYTES = 100 * 1024


def agent_request() -> bytes:
    chat = json.loads(
        (CORPUS / "chat" / "openai_chat_sweagent_marshmallow_trajectory.json").read_text()
    )
    issues = json.loads((CORPUS / "json" / "github_api_paginate_issues_recorded.json").read_text())
    messages = chat["messages"]
    last_user = max(i for i, m in enumerate(messages) if m.get("role") == "user")
    tool_call = {
        "role": "assistant",
        "content": None,
        "tool_calls": [
            {
                "id": "call_issues",
                "type": "function",
                "function": {"name": "list_issues", "arguments": '{"repo":"marshmallow"}'},
            }
        ],
    }
    tool_result = {"role": "tool", "tool_call_id": "call_issues", "content": ""}
    messages[last_user:last_user] = [tool_call, tool_result]
    chat["stream"] = False
    # Grow the tool result item by item until the request is ~100 KB.
    items = (
        issues
        if isinstance(issues, list)
        else next(v for v in issues.values() if isinstance(v, list))
    )
    kept = []
    for item in items * 4:
        kept.append(item)
        tool_result["content"] = json.dumps(kept, indent=2)
        if len(json.dumps(chat, indent=2)) >= TARGET_BYTES:
            break
    return json.dumps(chat, indent=2).encode()


def timed_post(connection: http.client.HTTPConnection, body: bytes) -> float:
    started = time.perf_counter()
    connection.request(
        "POST",
        "/v1/chat/completions",
        body=body,
        headers={"Content-Type": "application/json", "Authorization": "Bearer sk-bench"},
    )
    response = connection.getresponse()
    response.read()
    elapsed = time.perf_counter() - started
    if response.status != 200:
        raise RuntimeError(f"status {response.status}")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--preset", default="balanced")
    args = parser.parse_args()

    body = agent_request()
    upstream = UpstreamServer().start()
    proxy = ProxyProcess("--openai-upstream", upstream.url, "--preset", args.preset, "--quiet")
    try:
        direct = http.client.HTTPConnection("127.0.0.1", upstream.port, timeout=30)
        proxied = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
        for _ in range(20):
            timed_post(direct, body)
            timed_post(proxied, body)
        direct_times, proxy_times = [], []
        for _ in range(args.requests):
            direct_times.append(timed_post(direct, body))
            proxy_times.append(timed_post(proxied, body))
        compress_times = []
        for _ in range(args.requests):
            started = time.perf_counter()
            result = quillmere.compress(body, format="openai_json", preset=args.preset)
            compress_times.append(time.perf_counter() - started)
        sent = upstream.records[-1].body
    finally:
        proxy.stop()
        upstream.stop()

    ms = 1000.0
    d, p, c = (statistics.median(t) * ms for t in (direct_times, proxy_times, compress_times))
    report = result.report
    print(
        f"request: {len(body)} bytes, {report.original_tokens} tokens; upstream received "
        f"{len(sent)} bytes, {report.compressed_tokens} tokens ({args.preset})"
    )
    print(f"{'median over ' + str(args.requests) + ' requests':<34}{'ms':>10}")
    print(f"{'direct to the upstream':<34}{d:>10.3f}")
    print(f"{'through the proxy':<34}{p:>10.3f}")
    print(f"{'added by the proxy':<34}{p - d:>10.3f}")
    print(f"{'compression (in process)':<34}{c:>10.3f}")
    print(f"{'added beyond compression':<34}{p - d - c:>10.3f}   (goal: at most 2 ms)")
    print(f"{'proxy / direct':<34}{p / d:>10.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
