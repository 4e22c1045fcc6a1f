"""The proxy's counters: one object feeds both /quillmere/stats and /metrics.

Only sizes, counts and times are kept here, never a header or a byte of a
payload.
"""

from __future__ import annotations

import threading
from typing import Any, Optional

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest

from .memory import MemoryBudget

# Why a request that could have been compressed went out unchanged.
FAIL_OPEN_REASONS = ("too_large", "over_budget", "content_encoding", "invalid_input", "rejected")

_COMPRESSION_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5)


class ProxyStats:
    """Counters of one proxy; each proxy has its own Prometheus registry."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.requests = 0
        self.compressible_requests = 0
        self.compressed_requests = 0
        self.fail_open = dict.fromkeys(FAIL_OPEN_REASONS, 0)
        self.bytes_before = 0
        self.bytes_after = 0
        self.tokens_before = 0
        self.tokens_after = 0
        self.compression_seconds = 0.0
        self.upstream_errors = {"unreachable": 0, "timeout": 0, "broken": 0}
        self.client_disconnects = 0
        self._memory: Optional[MemoryBudget] = None

        self.registry = CollectorRegistry(auto_describe=True)
        self._m_requests = Counter(
            "quillmere_proxy_requests",
            "Requests received, by whether their path is one the proxy compresses",
            ["route"],
            registry=self.registry,
        )
        self._m_compressed = Counter(
            "quillmere_proxy_compressed_requests",
            "Requests forwarded with a compressed body",
            registry=self.registry,
        )
        self._m_fail_open = Counter(
            "quillmere_proxy_fail_open",
            "Compressible requests forwarded unchanged, by reason",
            ["reason"],
            registry=self.registry,
        )
        self._m_bytes = Counter(
            "quillmere_proxy_body_bytes",
            "Bytes of compressible request bodies before and after compression",
            ["stage"],
            registry=self.registry,
        )
        self._m_tokens = Counter(
            "quillmere_proxy_tokens",
            "o200k_base tokens of compressed request bodies before and after compression",
            ["stage"],
            registry=self.registry,
        )
        self._m_seconds = Histogram(
            "quillmere_proxy_compression_seconds",
            "Time spent compressing one request body",
            buckets=_COMPRESSION_BUCKETS,
            registry=self.registry,
        )
        self._m_upstream_errors = Counter(
            "quillmere_proxy_upstream_errors",
            "Requests whose upstream could not be reached, was too slow, or broke off",
            ["kind"],
            registry=self.registry,
        )
        self._m_disconnects = Counter(
            "quillmere_proxy_client_disconnects",
            "Clients that went away before their answer was complete",
            registry=self.registry,
        )
        self._m_memory = Gauge(
            "quillmere_proxy_memory_held_bytes",
            "Bytes reserved for the request bodies in flight and their compression",
            registry=self.registry,
        )
        self._m_memory_budget = Gauge(
            "quillmere_proxy_memory_budget_bytes",
            "The most the requests in flight may reserve together",
            registry=self.registry,
        )
        # Every labelled series is made once, here: dashboards see each label
        # from the start, and a request does not look its series up by label.
        self._m_requests_by_route = {
            route: self._m_requests.labels(route) for route in ("compressible", "other")
        }
        self._m_fail_open_by_reason = {
            reason: self._m_fail_open.labels(reason) for reason in FAIL_OPEN_REASONS
        }
        self._m_bytes_before = self._m_bytes.labels("before")
        self._m_bytes_after = self._m_bytes.labels("after")
        self._m_tokens_before = self._m_tokens.labels("before")
        self._m_tokens_after = self._m_tokens.labels("after")
        self._m_upstream_errors_by_kind = {
            kind: self._m_upstream_errors.labels(kind) for kind in self.upstream_errors
        }

    def watch_memory(self, budget: MemoryBudget) -> None:
        """Reports `budget` (read on the event loop's thread, as it is written)."""
        self._memory = budget
        self._m_memory.set_function(lambda: budget.held)
        self._m_memory_budget.set(budget.limit)

    def request(self, compressible: bool) -> None:
        with self._lock:
            self.requests += 1
            if compressible:
                self.compressible_requests += 1
        self._m_requests_by_route["compressible" if compressible else "other"].inc()

    def compressed(
        self,
        bytes_before: int,
        bytes_after: int,
        tokens_before: int,
        tokens_after: int,
        seconds: float,
    ) -> None:
        with self._lock:
            self.compressed_requests += 1
            self.bytes_before += bytes_before
            self.bytes_after += bytes_after
            self.tokens_before += tokens_before
            self.tokens_after += tokens_after
            self.compression_seconds += seconds
        self._m_compressed.inc()
        self._m_bytes_before.inc(bytes_before)
        self._m_bytes_after.inc(bytes_after)
        self._m_tokens_before.inc(tokens_before)
        self._m_tokens_after.inc(tokens_after)
        self._m_seconds.observe(seconds)

    def failed_open(self, reason: str, body_bytes: int, seconds: float = 0.0) -> None:
        """A compressible body went out unchanged; `body_bytes` is -1 when unknown."""
        with self._lock:
            self.fail_open[reason] += 1
            if body_bytes >= 0:
                self.bytes_before += body_bytes
                self.bytes_after += body_bytes
            self.compression_seconds += seconds
        self._m_fail_open_by_reason[reason].inc()
        if body_bytes >= 0:
            self._m_bytes_before.inc(body_bytes)
            self._m_bytes_after.inc(body_bytes)
        if seconds:
            self._m_seconds.observe(seconds)

    def upstream_error(self, kind: str) -> None:
        with self._lock:
            self.upstream_errors[kind] += 1
        self._m_upstream_errors_by_kind[kind].inc()

    def client_disconnect(self) -> None:
        with self._lock:
            self.client_disconnects += 1
        self._m_disconnects.inc()

    def snapshot(self) -> dict[str, Any]:
        with self._lock:
            saved = self.tokens_before - self.tokens_after
            handled = self.compressed_requests + sum(self.fail_open.values())
            return {
                "requests": self.requests,
                "compressible_requests": self.compressible_requests,
                "compressed_requests": self.compressed_requests,
                "fail_open": sum(self.fail_open.values()),
                "fail_open_reasons": dict(self.fail_open),
                "bytes_before": self.bytes_before,
                "bytes_after": self.bytes_after,
                "tokens_before": self.tokens_before,
                "tokens_after": self.tokens_after,
                "saved_tokens": saved,
                "savings_pct": round(100.0 * saved / self.tokens_before, 2)
                if self.tokens_before
                else 0.0,
                "compression_seconds_total": round(self.compression_seconds, 6),
                "compression_seconds_mean": round(self.compression_seconds / handled, 6)
                if handled
                else 0.0,
                "upstream_errors": dict(self.upstream_errors),
                "client_disconnects": self.client_disconnects,
                "memory_budget_bytes": self._memory.limit if self._memory else 0,
                "memory_held_bytes": self._memory.held if self._memory else 0,
                "memory_held_peak_bytes": self._memory.peak if self._memory else 0,
            }

    def prometheus_text(self) -> bytes:
        return generate_latest(self.registry)
