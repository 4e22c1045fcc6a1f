"""The proxy itself: an aiohttp server whose handler forwards through an aiohttp client.

Two routes have their bodies compressed (`POST /v1/chat/completions` as
openai_json, `POST /v1/messages` as anthropic_json); every other request is
relayed as it came. Answers are relayed as they arrive, chunk by chunk, with
the upstream's status, headers and bytes (the client session never decodes a
`Content-Encoding`). Whatever goes wrong with compression, the original body
is forwarded: the proxy never fails a request that the upstream would serve.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import functools
import logging
import time
from collections.abc import AsyncIterator
from typing import Any, Optional

import aiohttp
from aiohttp import web
from aiohttp.abc import AbstractAccessLogger
from multidict import CIMultiDict
from yarl import URL

from .metrics import ProxyStats

log = logging.getLogger("quillmere.proxy")

# Headers that describe one connection, not the message (RFC 9110, section 7.6.1),
# plus the ones this proxy sets itself for the next hop.
_HOP_BY_HOP = frozenset(
    h.lower()
    for h in (
        "Connection",
        "Keep-Alive",
        "Proxy-Authenticate",
        "Proxy-Authorization",
        "Proxy-Connection",
        "TE",
        "Trailer",
        "Transfer-Encoding",
        "Upgrade",
    )
)
_SET_BY_PROXY = frozenset(("host", "content-length"))

_COMPRESSED_ROUTES = {
    "/v1/chat/completions": "openai_json",
    "/v1/messages": "anthropic_json",
}
_ANTHROPIC_PATHS = ("/v1/messages", "/v1/complete")
_READ_CHUNK = 64 * 1024

STATS_PATH = "/quillmere/stats"
METRICS_PATH = "/metrics"


@dataclasses.dataclass(frozen=True)
class ProxyConfig:
    openai_upstream: str = "https://api.openai.com"
    anthropic_upstream: str = "https://api.anthropic.com"
    preset: str = "balanced"
    keep_tools: tuple[str, ...] = ()
    encoding: Optional[str] = None
    max_body_bytes: int = 32 * 1024 * 1024
    connect_timeout: float = 10.0
    read_timeout: float = 600.0
    max_connections: int = 1024
    compression_threads: int = 4
    explain_frames: bool = False


_takes_keep_tools: Optional[bool] = None


def compress_takes_keep_tools() -> bool:
    """Whether this quillmere's compress has the `keep_tools` argument."""
    global _takes_keep_tools
    if _takes_keep_tools is None:
        _takes_keep_tools = _probe_keep_tools()
    return _takes_keep_tools


def _probe_keep_tools() -> bool:
    import quillmere

    probe = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'
    argument: dict[str, Any] = {"keep_tools": []}
    try:
        quillmere.compress(probe, format="openai_json", **argument)
    except TypeError:
        return False
    return True


def compress_options(config: ProxyConfig) -> dict[str, Any]:
    """The keyword arguments of every compress call the proxy makes.

    `keep_tools` goes to compress only when compress takes it: a module without
    the argument leaves every tool result's text as it is anyway.
    """
    options: dict[str, Any] = {"preset": config.preset}
    if config.encoding is not None:
        options["encoding"] = config.encoding
    if config.keep_tools and compress_takes_keep_tools():
        options["keep_tools"] = list(config.keep_tools)
    return options


def _with_reading_guide(payload: bytes, fmt: str) -> bytes:
    """--explain-frames: the guide to the frames the compressed request holds,
    added once to its system text (the guide's tokens are not in the stats)."""
    from quillmere.guide import add_reading_guide

    return add_reading_guide(payload, fmt)


def _end_to_end_headers(headers: Any, dropped: frozenset[str] = frozenset()) -> CIMultiDict[str]:
    """The headers minus hop-by-hop ones (and those named in Connection) and
    `dropped`; credentials untouched."""
    named_in_connection = {
        token.strip().lower()
        for value in headers.getall("Connection", ())
        for token in value.split(",")
    }
    out: CIMultiDict[str] = CIMultiDict()
    for name, value in headers.items():
        lowered = name.lower()
        if lowered in _HOP_BY_HOP or lowered in dropped or lowered in named_in_connection:
            continue
        out.add(name, value)
    return out


def _error_response(status: int, code: str, message: str) -> web.Response:
    # The shape both SDKs read an error message from.
    body = {"type": "error", "error": {"type": code, "message": message}}
    return web.json_response(body, status=status)


def _shown_url(url: URL) -> str:
    """The upstream as it may be shown: no user information, no query."""
    return str(url.with_user(None).with_query(None).with_fragment(None))


class _Body:
    """What goes upstream: whole bytes, or the client's stream relayed as it comes."""

    def __init__(self, data: Optional[bytes] = None, stream: Optional[AsyncIterator[bytes]] = None):
        self.data = data
        self.stream = stream


async def _read_limited(request: web.Request, limit: int) -> tuple[bytes, bool]:
    """Reads at most `limit` bytes; the flag says whether the body ended within them."""
    parts: list[bytes] = []
    size = 0
    while True:
        chunk = await request.content.readany()
        if not chunk:
            return b"".join(parts), True
        parts.append(chunk)
        size += len(chunk)
        if size > limit:
            return b"".join(parts), False


async def _relay_rest(head: bytes, request: web.Request) -> AsyncIterator[bytes]:
    if head:
        yield head
    while True:
        chunk = await request.content.readany()
        if not chunk:
            return
        yield chunk


class Proxy:
    def __init__(self, config: ProxyConfig):
        self.config = config
        self.stats = ProxyStats()
        self._options = compress_options(config)
        self._session: Optional[aiohttp.ClientSession] = None
        self._executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=max(1, config.compression_threads), thread_name_prefix="quillmere-compress"
        )
        self._upstreams = {
            "openai": URL(config.openai_upstream.rstrip("/")),
            "anthropic": URL(config.anthropic_upstream.rstrip("/")),
        }

    # -- application wiring -------------------------------------------------

    def make_app(self) -> web.Application:
        # client_max_size only bounds request.read(), which the proxy never uses:
        # bodies are read through request.content with their own limit.
        app = web.Application(handler_args={"max_field_size": 65536})
        app.router.add_get(STATS_PATH, self.handle_stats)
        app.router.add_get(METRICS_PATH, self.handle_metrics)
        app.router.add_route("*", "/{tail:.*}", self.handle_forward)
        app.on_startup.append(self._start)
        app.on_cleanup.append(self._stop)
        return app

    async def _start(self, _app: web.Application) -> None:
        connector = aiohttp.TCPConnector(limit=self.config.max_connections, limit_per_host=0)
        self._session = aiohttp.ClientSession(
            connector=connector,
            auto_decompress=False,
            # The upstream's cookies belong to the client, not to a jar shared by all clients.
            cookie_jar=aiohttp.DummyCookieJar(),
            timeout=aiohttp.ClientTimeout(
                total=None,
                connect=self.config.connect_timeout,
                sock_read=self.config.read_timeout,
            ),
            skip_auto_headers=("User-Agent", "Accept-Encoding", "Accept", "Content-Type"),
        )

    async def _stop(self, _app: web.Application) -> None:
        if self._session is not None:
            await self._session.close()
        self._executor.shutdown(wait=False)

    # -- own endpoints --------------------------------------------------------

    async def handle_stats(self, _request: web.Request) -> web.Response:
        return web.json_response(self.stats.snapshot())

    async def handle_metrics(self, _request: web.Request) -> web.Response:
        from prometheus_client import CONTENT_TYPE_LATEST

        return web.Response(
            body=self.stats.prometheus_text(), headers={"Content-Type": CONTENT_TYPE_LATEST}
        )

    # -- forwarding -------------------------------------------------------------

    def _target(self, request: web.Request) -> URL:
        path = request.rel_url.raw_path
        anthropic = "anthropic-version" in request.headers or any(
            path == p or path.startswith(p + "/") for p in _ANTHROPIC_PATHS
        )
        base = self._upstreams["anthropic" if anthropic else "openai"]
        query = request.rel_url.raw_query_string
        raw = str(base) + path + ("?" + query if query else "")
        return URL(raw, encoded=True)

    async def _compressible_body(self, request: web.Request, fmt: str) -> _Body:
        limit = self.config.max_body_bytes
        encoding = request.headers.get("Content-Encoding", "identity").strip().lower()
        declared = request.content_length
        if encoding not in ("", "identity"):
            self.stats.failed_open("content_encoding", declared if declared is not None else -1)
            return _Body(stream=_relay_rest(b"", request))
        if declared is not None and declared > limit:
            self.stats.failed_open("too_large", declared)
            return _Body(stream=_relay_rest(b"", request))
        body, complete = await _read_limited(request, limit)
        if not complete:
            self.stats.failed_open("too_large", -1)
            return _Body(stream=_relay_rest(body, request))

        import quillmere

        started = time.perf_counter()
        loop = asyncio.get_running_loop()
        try:
            result = await loop.run_in_executor(
                self._executor,
                functools.partial(quillmere.compress, body, format=fmt, **self._options),
            )
            payload = result.payload
            report = result.report
            tokens = (report.original_tokens, report.compressed_tokens)
            if self.config.explain_frames:
                payload = await loop.run_in_executor(
                    self._executor, _with_reading_guide, payload, fmt
                )
        except quillmere.InvalidInputError:
            self.stats.failed_open("invalid_input", len(body), time.perf_counter() - started)
            return _Body(data=body)
        except BaseException as error:
            # Fail open on anything compress raises, InternalDefect (a
            # BaseException) included; cancellation and exits pass through.
            if isinstance(error, (asyncio.CancelledError, KeyboardInterrupt, SystemExit)):
                raise
            # The class only: the text of a rejection may quote the payload.
            log.warning(
                "compression failed (%s); forwarding the body unchanged", type(error).__name__
            )
            self.stats.failed_open("rejected", len(body), time.perf_counter() - started)
            return _Body(data=body)
        self.stats.compressed(
            len(body), len(payload), tokens[0], tokens[1], time.perf_counter() - started
        )
        return _Body(data=payload)

    async def _plain_body(self, request: web.Request) -> _Body:
        if not request.body_exists:
            return _Body()
        declared = request.content_length
        if declared is not None and declared <= self.config.max_body_bytes:
            return _Body(data=await request.content.readexactly(declared))
        return _Body(stream=_relay_rest(b"", request))

    async def handle_forward(self, request: web.Request) -> web.StreamResponse:
        fmt = _COMPRESSED_ROUTES.get(request.rel_url.raw_path) if request.method == "POST" else None
        self.stats.request(fmt is not None)
        headers = _end_to_end_headers(request.headers, _SET_BY_PROXY)
        try:
            if fmt is not None:
                body = await self._compressible_body(request, fmt)
            else:
                body = await self._plain_body(request)
        except (asyncio.IncompleteReadError, aiohttp.ClientPayloadError, ConnectionError):
            self.stats.client_disconnect()
            return web.Response(status=400, text="request body ended early\n")
        if body.stream is not None and request.content_length is not None:
            # The body is relayed as it comes, at the length the client declared.
            headers["Content-Length"] = str(request.content_length)
        target = self._target(request)
        assert self._session is not None
        try:
            upstream = await self._session.request(
                request.method,
                target,
                headers=headers,
                data=body.data if body.stream is None else body.stream,
                allow_redirects=False,
                compress=None,
                auto_decompress=False,
            )
        except asyncio.TimeoutError:
            self.stats.upstream_error("timeout")
            return _error_response(
                504,
                "upstream_timeout",
                f"quillmere proxy: upstream {_shown_url(target)} did not answer in time",
            )
        except (aiohttp.ClientError, OSError) as error:
            self.stats.upstream_error("unreachable")
            return _error_response(
                502,
                "upstream_unreachable",
                f"quillmere proxy: upstream {_shown_url(target)} could not be reached "
                f"({type(error).__name__})",
            )
        try:
            return await self._relay(request, upstream, target)
        finally:
            upstream.release()

    async def _relay(
        self, request: web.Request, upstream: aiohttp.ClientResponse, target: URL
    ) -> web.StreamResponse:
        response = web.StreamResponse(status=upstream.status, reason=upstream.reason)
        response.headers.update(_end_to_end_headers(upstream.headers))
        if upstream.headers.get("Content-Length") is None:
            response.headers.popall("Content-Length", None)
        try:
            await response.prepare(request)
        except (ConnectionError, RuntimeError):
            self.stats.client_disconnect()
            upstream.close()
            return response
        while True:
            try:
                chunk = await upstream.content.readany()
            except (asyncio.TimeoutError, aiohttp.ClientError) as error:
                # The status line is gone already: the only honest signal left is
                # to cut the connection, so that the client sees a truncated answer.
                self.stats.upstream_error(
                    "timeout" if isinstance(error, asyncio.TimeoutError) else "broken"
                )
                log.warning(
                    "upstream %s broke off mid-answer (%s)",
                    _shown_url(target),
                    type(error).__name__,
                )
                upstream.close()
                if request.transport is not None:
                    request.transport.close()
                return response
            if not chunk:
                break
            try:
                await response.write(chunk)
            except ConnectionError:
                # aiohttp's ClientConnectionResetError is a ConnectionResetError too.
                self.stats.client_disconnect()
                upstream.close()
                return response
        try:
            await response.write_eof()
        except ConnectionError:
            self.stats.client_disconnect()
        return response


class AccessLogger(AbstractAccessLogger):
    """Method, path without its query (some APIs take a key there), status, size, time.

    Never a header, never a body.
    """

    def log(self, request: web.BaseRequest, response: web.StreamResponse, time: float) -> None:
        self.logger.info(
            "%s %s -> %s (%s bytes, %.1f ms)",
            request.method,
            request.rel_url.raw_path,
            response.status,
            response.body_length,
            time * 1000.0,
        )
