#!/usr/bin/env python3
"""Added latency of `quillmere proxy`: the same request sent straight to a test upstream
and through the proxy in front of it, on loopback.

The request is a ~100 KB agent request (OpenAI chat format): the SWE-agent
trajectory of ../shared/corpus/chat with a GitHub API answer added as a tool
result. Direct and proxied requests alternate over kept-alive connections;
the medians are compared, and the compression time of the same body (median of
`quillmere.compress` in this process) is subtracted from the difference: what
is left is the proxy's own cost (goal: at most 0.5 ms). The same body sent to a
path the proxy does not compress shows the cost of relaying alone.

Usage: python3 bench/bench_proxy.py [--requests 300] [--preset balanced] [--corpus DIR]
Needs the proxy extra (aiohttp, prometheus_client) and the installed package.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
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


def agent_request(corpus: pathlib.Path) -> bytes:
    chat = json.loads(
        (corpus / "chat" / "openai_chat_sweagent_marshmallow_trajectory.json").read_text()
    )
    issues = json.loads((corpus / "json" / "github_api_paginate_issues_recorded.json").read_text())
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


def timed_post(
    connection: http.client.HTTPConnection, body: bytes, path: str = "/v1/chat/completions"
) -> float:
    started = time.perf_counter()
    connection.request(
        "POST",
        path,
        body=body,
        headers={"Content-Type": "application/json", "Authorization": "Bearer sk-bench"},
    )
    response = connection.getresponse()
    response.read()
    elapsed = time.perf_counter() - started
    if response.status != 200:
        raise RuntimeError(f"status {response.status}")
    return elapsed


def proxy_compression_seconds(port: int) -> tuple[float, int]:
    """The proxy's own account: total compression time and requests compressed."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/quillmere/stats")
        stats = json.loads(connection.getresponse().read())
    finally:
        connection.close()
    return stats["compression_seconds_total"], stats["compressed_requests"]


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far (Linux; 0 elsewhere)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--preset", default="balanced")
    parser.add_argument("--corpus", type=pathlib.Path, default=CORPUS)
    args = parser.parse_args()

    body = agent_request(args.corpus)
    upstream = UpstreamServer().start()
    proxy = ProxyProcess("--openai-upstream", upstream.url, "--preset", args.preset, "--quiet")
    # Each round sends the request straight and through the proxy, compresses
    # it here, and sends it straight and through the proxy on a path the proxy
    # does not compress: the series see the same moments of the machine's load.
    series: dict[str, list[float]] = {
        name: []
        for name in ("direct", "proxied", "compress", "direct_plain", "proxied_plain", "cpu")
    }
    try:
        direct = http.client.HTTPConnection("127.0.0.1", upstream.port, timeout=30)
        proxied = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
        for _ in range(20):
            timed_post(direct, body)
            timed_post(proxied, body)
        seconds_before, count_before = proxy_compression_seconds(proxy.port)
        cpu_before = cpu_seconds(proxy.pid)
        for _ in range(args.requests):
            series["direct"].append(timed_post(direct, body))
            series["proxied"].append(timed_post(proxied, body))
            started, cpu_started = time.perf_counter(), time.thread_time()
            result = quillmere.compress(body, format="openai_json", preset=args.preset)
            series["compress"].append(time.perf_counter() - started)
            series["cpu"].append(time.thread_time() - cpu_started)
        proxy_cpu = cpu_seconds(proxy.pid) - cpu_before
        seconds_after, count_after = proxy_compression_seconds(proxy.port)
        for _ in range(args.requests):
            series["direct_plain"].append(timed_post(direct, body, "/v1/embeddings"))
            series["proxied_plain"].append(timed_post(proxied, body, "/v1/embeddings"))
        sent = next(r.body for r in reversed(upstream.records) if r.path == "/v1/chat/completions")
    finally:
        proxy.stop()
        upstream.stop()

    ms = 1000.0
    d, p, c, dp, pp, cpu = (statistics.median(series[name]) * ms for name in series)
    cpu_per_request = proxy_cpu / args.requests * ms
    in_proxy = (seconds_after - seconds_before) / max(1, count_after - count_before) * ms
    report = result.report
    print(
        f"request: {len(body)} bytes, {report.original_tokens} tokens; upstream received "
        f"{len(sent)} bytes, {report.compressed_tokens} tokens ({args.preset})"
    )
    print(f"{'median over ' + str(args.requests) + ' requests':<44}{'ms':>10}")
    print(f"{'direct to the upstream':<44}{d:>10.3f}")
    print(f"{'through the proxy':<44}{p:>10.3f}")
    print(f"{'added by the proxy':<44}{p - d:>10.3f}")
    print(f"{'compression (in this process)':<44}{c:>10.3f}")
    print(f"{'added beyond compression':<44}{p - d - c:>10.3f}   (goal: at most 0.5 ms)")
    print(f"{'compression as the proxy timed it (mean)':<44}{in_proxy:>10.3f}")
    print(f"{'uncompressed path: added by the proxy':<44}{pp - dp:>10.3f}")
    # CPU time, unlike latency, hardly moves with the rest of the machine's load.
    print(f"{'proxy CPU per request':<44}{cpu_per_request:>10.3f}")
    print(f"{'compression CPU (in this process)':<44}{cpu:>10.3f}")
    print(f"{'proxy CPU beyond compression':<44}{cpu_per_request - cpu:>10.3f}")
    print(f"{'proxy / direct':<44}{p / d:>10.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
