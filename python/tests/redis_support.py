"""Redis servers for the retrieval store tests and benchmark.

The shared server is the one scripts/test.sh starts; its location is in
QM_TEST_REDIS_URL. Tests that stop, restart or kill a server start one of
their own with RedisServer, from the binary named in QM_REDIS_SERVER."""

import os
import signal
import socket
import subprocess
import time
import uuid

import pytest

SKIP_REASON = (
    "{} is not set, so there is no redis-server to test against; scripts/test.sh provides it"
)


def shared_url():
    url = os.environ.get("QM_TEST_REDIS_URL")
    if not url:
        pytest.skip(SKIP_REASON.format("QM_TEST_REDIS_URL"))
    return url


def unique_namespace(base):
    return f"{base}-{uuid.uuid4().hex[:12]}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    return free_port()


class RedisServer:
    """A redis-server of its own on a free loopback port, kept across
    restarts, with or without an append-only file."""

    def __init__(self, directory, *, appendonly, binary=None):
        self.binary = binary or os.environ.get("QM_REDIS_SERVER")
        if not self.binary:
            pytest.skip(SKIP_REASON.format("QM_REDIS_SERVER"))
        self.directory = str(directory)
        self.appendonly = appendonly
        self.password = uuid.uuid4().hex
        self.port = free_port()
        self.process = None

    @property
    def url(self):
        return f"redis://default:{self.password}@127.0.0.1:{self.port}/0"

    def start(self):
        config = "\n".join(
            [
                "bind 127.0.0.1",
                f"port {self.port}",
                f"dir {self.directory}",
                'save ""',
                f"appendonly {'yes' if self.appendonly else 'no'}",
                "appendfsync always",
                f"requirepass {self.password}",
                "",
            ]
        )
        log = open(os.path.join(self.directory, "redis.log"), "ab")  # noqa: SIM115
        self.process = subprocess.Popen(
            [self.binary, "-"], stdin=subprocess.PIPE, stdout=log, stderr=log
        )
        log.close()
        self.process.stdin.write(config.encode())
        self.process.stdin.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"redis-server exited; see {self.directory}/redis.log")
            try:
                if self.client().ping():
                    return self
            except Exception:  # noqa: BLE001 - not up yet
                time.sleep(0.05)
        raise RuntimeError("redis-server did not come up")

    def client(self):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, password=self.password)

    def stop(self, *, kill=False):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process = None
