#!/usr/bin/env python3
"""Memory of `quillmere proxy` under concurrent large requests.

Sends ROUNDS rounds of CONCURRENCY simultaneous chat requests of SIZE MB each
(OpenAI chat format, a log-like tool result repeated to size) through a proxy
to a test upstream that discards the bodies, and reads the proxy process's
resident memory from /proc: at rest before the load, its peak (VmHWM) during
each round, and at rest after each round (settled for a few seconds).

Usage: python3 bench/bench_proxy_memory.py [--size-mb 30] [--concurrency 20] [--rounds 2]
                                           [-- extra proxy options]
Linux only (reads /proc). Needs the proxy extra and the installed package.
"""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "python" / "tests"))

from proxy_support import ProxyProcess  # noqa: E402
from upstream_server import UpstreamServer  # noqa: E402

MB = 1024 * 1024


def chat_body(size: int) -> bytes:
    line = "2024-05-01 12:00:{s:02d} INFO worker-{w} processed job {j} in {ms} ms\n"
    text = "".join(line.format(s=i % 60, w=i % 7, j=i, ms=i % 1000) for i in range(20000))
    messages: list[dict] = [
        {"role": "system", "content": "be terse"},
        {"role": "user", "content": "what failed?"},
    ]
    used = 0
    k = 0
    while used < size:
        messages.append(
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": f"c{k}",
                        "type": "function",
                        "function": {"name": "read_log", "arguments": "{}"},
                    }
                ],
            }
        )
        messages.append({"role": "tool", "tool_call_id": f"c{k}", "content": text})
        used += len(text) + 200
        k += 1
    messages.append({"role": "user", "content": "summarise"})
    return json.dumps({"model": "gpt-4o", "messages": messages}).encode()


def proc_status(pid: int, key: str) -> float:
    """A memory figure of /proc/PID/status, in MB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(key)


def reset_peak(pid: int) -> None:
    # Writing 5 to clear_refs resets VmHWM to the current RSS (Linux 4.0+).
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def post(port: int, body: bytes, results: list, index: int) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    try:
        connection.request(
            "POST",
            "/v1/chat/completions",
            body=body,
            headers={"Content-Type": "application/json", "Authorization": "Bearer sk-bench"},
        )
        response = connection.getresponse()
        response.read()
        results[index] = response.status
    except OSError as error:
        results[index] = repr(error)
    finally:
        connection.close()


def settled_rss(pid: int, seconds: float) -> float:
    """RSS after it stopped falling (or after `seconds`)."""
    deadline = time.monotonic() + seconds
    last = proc_status(pid, "VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = proc_status(pid, "VmRSS")
        if abs(now - last) < 0.5:
            break
        last = now
    return proc_status(pid, "VmRSS")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=float, default=30.0)
    parser.add_argument("--concurrency", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("proxy_options", nargs="*", help="passed to quillmere proxy (after --)")
    args = parser.parse_args()

    body = chat_body(int(args.size_mb * MB))
    upstream = UpstreamServer(keep_bodies=False).start()
    proxy = ProxyProcess("--openai-upstream", upstream.url, "--quiet", *args.proxy_options)
    try:
        small = chat_body(64 * 1024)
        results: list = [None]
        post(proxy.port, small, results, 0)
        base = settled_rss(proxy.pid, 3)
        print(
            f"{args.concurrency} concurrent requests of {len(body) / MB:.1f} MB, "
            f"{args.rounds} rounds; proxy options: {' '.join(args.proxy_options) or '(defaults)'}"
        )
        print(f"{'':<10}{'peak MB':>10}{'after MB':>10}{'seconds':>10}  statuses")
        print(f"{'at rest':<10}{'':>10}{base:>10.0f}")
        for round_number in range(args.rounds):
            reset_peak(proxy.pid)
            results = [None] * args.concurrency
            threads = [
                threading.Thread(target=post, args=(proxy.port, body, results, i))
                for i in range(args.concurrency)
            ]
            started = time.perf_counter()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            elapsed = time.perf_counter() - started
            peak = proc_status(proxy.pid, "VmHWM")
            after = settled_rss(proxy.pid, 10)
            statuses = {str(s): results.count(s) for s in set(results)}
            print(
                f"{'round ' + str(round_number + 1):<10}{peak:>10.0f}{after:>10.0f}"
                f"{elapsed:>10.1f}  {statuses}"
            )
        stats = json.loads(
            _get(proxy.port, "/quillmere/stats"),
        )
        print(
            f"compressed {stats['compressed_requests']}, forwarded unchanged "
            f"{stats['fail_open_reasons']}"
        )
    finally:
        proxy.stop()
        upstream.stop()
    return 0


def _get(port: int, path: str) -> bytes:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path)
        return connection.getresponse().read()
    finally:
        connection.close()


if __name__ == "__main__":
    sys.exit(main())
