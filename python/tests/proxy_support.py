"""Starts and stops `quillmere proxy` processes on free loopback ports for the tests."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import threading
from typing import Optional

_LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


class ProxyProcess:
    """One `quillmere proxy` process; everything it writes to stderr is kept."""

    def __init__(self, *args: str, env: Optional[dict] = None) -> None:
        command = [sys.executable, "-m", "quillmere", "proxy", "--listen", "127.0.0.1:0", *args]
        self._process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env={**os.environ, **(env or {})},
            text=True,
        )
        self._lines: list[str] = []
        self._ready = threading.Event()
        self.port = 0
        self._readers = [
            threading.Thread(target=self._read, args=(self._process.stderr,), daemon=True),
            threading.Thread(target=self._read, args=(self._process.stdout,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        if not self._ready.wait(60) or not self.port:
            self.stop()
            raise RuntimeError("the proxy did not start:\n" + self.output)

    def _read(self, stream) -> None:
        for line in stream:
            self._lines.append(line)
            found = _LISTENING.search(line)
            if found and not self.port:
                self.port = int(found.group(1))
                self._ready.set()
        self._ready.set()

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def output(self) -> str:
        return "".join(self._lines)

    def alive(self) -> bool:
        return self._process.poll() is None

    def stop(self) -> int:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(30)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(30)
        for reader in self._readers:
            reader.join(10)
        return self._process.returncode


def dead_port() -> int:
    """A loopback port nothing listens on (bound, then closed)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
