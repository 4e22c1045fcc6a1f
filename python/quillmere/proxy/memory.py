"""One bound on the memory the proxy spends on request bodies, for all requests together.

A request that would hold its body (to compress it, or to send it as one
piece) first reserves the bytes from a `MemoryBudget`; a body whose
reservation does not fit is relayed as it streams, unchanged, and holds only
the few chunks in transit. A compressible body reserves its compression's
working memory too, estimated as a multiple of its size, for as long as
compress runs.

Everything here runs on the event loop's thread: no lock.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import sys
from typing import Callable, Optional

# compress's peak working memory beyond its input, as a multiple of the input
# (measured on chat requests whose tool results are JSON or log text: 10-12).
COMPRESSION_WORK_FACTOR = 12

# Once this many bytes have been reserved since the last time, an idle budget
# hands the freed heap back to the system.
TRIM_AFTER_BYTES = 64 * 1024 * 1024


def _find_malloc_trim() -> Optional[Callable[[], None]]:
    """glibc's malloc_trim, or None elsewhere.

    glibc keeps the memory of freed large blocks in its heaps (each compress
    thread has its own arena) and raises its mmap threshold after the first
    large free, so after a burst of large requests the process stays at its
    peak size; malloc_trim(0) returns the free pages of every arena.
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        trim = libc.malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return lambda: trim(0)


class MemoryBudget:
    """Bytes reserved for the requests in flight, against a fixed limit."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.held = 0
        self.peak = 0
        self._since_trim = 0
        self._trim = _find_malloc_trim()

    def try_reserve(self, size: int) -> bool:
        if self.held + size > self.limit:
            return False
        self.held += size
        self._since_trim += size
        self.peak = max(self.peak, self.held)
        return True

    def release(self, size: int) -> None:
        self.held -= size

    def take_trim(self) -> Optional[Callable[[], None]]:
        """The trim to run now (off the event loop), when the budget has gone
        idle after large requests; else None."""
        if self._trim is None or self.held != 0 or self._since_trim < TRIM_AFTER_BYTES:
            return None
        self._since_trim = 0
        return self._trim


class Reservation:
    """What one request holds of a budget; `close` gives back the rest."""

    def __init__(self, budget: MemoryBudget) -> None:
        self._budget = budget
        self.size = 0

    def grow(self, size: int) -> bool:
        if not self._budget.try_reserve(size):
            return False
        self.size += size
        return True

    def shrink_to(self, size: int) -> None:
        if size < self.size:
            self._budget.release(self.size - size)
            self.size = size

    def close(self) -> None:
        self.shrink_to(0)
