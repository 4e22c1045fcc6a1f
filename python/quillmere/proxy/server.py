"""The proxy itself: an aiohttp server whose handler forwards through an aiohttp client.

The chat routes of OpenAI, Anthropic and Gemini have their bodies compressed
(routes.py says which, in which format, and where every request goes); every
other request is relayed as it came. Answers are relayed as they arrive, chunk by chunk, with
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

from .config import ProxyConfig, compress_options
from .memory import COMPRESSION_WORK_FACTOR, MemoryBudget, Reservation
from .metrics import ProxyStats
from .recall import RECALL_FORMATS, Recall, RecallStats
from .routes import ANTHROPIC, GEMINI, OPENAI, compress_formats, route_of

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


STATS_PATH = "/quillmere/stats"
METRICS_PATH = "/metrics"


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


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What became of one compressible body, for the access log."""

    tokens_before: int = 0
    tokens_after: int = 0
    seconds: float = 0.0
    # Why the body went out unchanged (a fail-open reason), or None when compressed.
    unchanged: Optional[str] = None


OUTCOME_KEY = "quillmere.outcome"


class _ClientGone(Exception):
    """The client's body ended before its declared end."""


class _Body:
    """What goes upstream: whole bytes, or the client's stream relayed as it comes."""

    def __init__(self, data: Optional[bytes] = None, stream: Optional[AsyncIterator[bytes]] = None):
        self.data = data
        self.stream = stream


async def _read_limited(
    request: web.Request, limit: int, reservation: Reservation
) -> tuple[bytes, Optional[str]]:
    """Reads the body up to `limit` bytes, reserving each chunk from `reservation`;
    returns what was read and why reading stopped early ("too_large",
    "over_budget"), or None when the body ended."""
    parts: list[bytes] = []
    size = 0
    while True:
        chunk = await request.content.readany()
        if not chunk:
            return b"".join(parts), None
        parts.append(chunk)
        size += len(chunk)
        if size > limit:
            return b"".join(parts), "too_large"
        if not reservation.grow(len(chunk)):
            return b"".join(parts), "over_budget"


async def _relay_rest(
    head: bytes, request: web.Request, reservation: Optional[Reservation] = None
) -> AsyncIterator[bytes]:
    """The body as it comes: `head` (already read and held by `reservation`), then the rest."""
    if head:
        yield head
        if reservation is not None:
            reservation.shrink_to(0)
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
        self.memory = MemoryBudget(config.memory_budget_bytes)
        self.stats.watch_memory(self.memory)
        self._session: Optional[aiohttp.ClientSession] = None
        self._executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=max(1, config.compression_threads), thread_name_prefix="quillmere-compress"
        )
        self._upstreams = {
            OPENAI: config.openai_upstream.rstrip("/"),
            ANTHROPIC: config.anthropic_upstream.rstrip("/"),
            GEMINI: config.gemini_upstream.rstrip("/"),
        }
        self._formats = compress_formats()
        self._recall: Optional[Recall] = None
        self._options_without_compaction = self._options
        if config.compaction is not None:
            self._recall = Recall(config.compaction, RecallStats(self.stats.registry))
            # A shape whose retrieval calls the proxy cannot answer is not
            # compacted: the client would get calls of a tool it never offered.
            self._options_without_compaction = {
                k: v for k, v in self._options.items() if k != "compaction"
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
        snapshot = self.stats.snapshot()
        if self._recall is not None:
            snapshot["compaction"] = self._recall.stats.snapshot()
        return web.json_response(snapshot)

    async def handle_metrics(self, _request: web.Request) -> web.Response:
        from prometheus_client import CONTENT_TYPE_LATEST

        return web.Response(
            body=self.stats.prometheus_text(), headers={"Content-Type": CONTENT_TYPE_LATEST}
        )

    # -- forwarding -------------------------------------------------------------

    def _target(self, request: web.Request, upstream: str) -> URL:
        url = request.rel_url
        query = url.raw_query_string
        raw = self._upstreams[upstream] + url.raw_path + ("?" + query if query else "")
        return URL(raw, encoded=True)

    def _failed_open(
        self, request: web.Request, reason: str, body_bytes: int, seconds: float = 0.0
    ) -> None:
        self.stats.failed_open(reason, body_bytes, seconds)
        request[OUTCOME_KEY] = Outcome(seconds=seconds, unchanged=reason)

    def _recalls(self, fmt: Optional[str]) -> bool:
        """Whether requests in `fmt` are compacted and their answers read for recall."""
        return self._recall is not None and fmt in RECALL_FORMATS

    def _options_for(self, fmt: str) -> dict[str, Any]:
        return self._options if self._recalls(fmt) else self._options_without_compaction

    async def _compressible_body(
        self, request: web.Request, fmt: str, reservation: Reservation
    ) -> _Body:
        limit = self.config.max_body_bytes
        encoding = request.headers.get("Content-Encoding", "identity").strip().lower()
        declared = request.content_length
        if encoding not in ("", "identity"):
            self._failed_open(request, "content_encoding", declared if declared is not None else -1)
            return _Body(stream=_relay_rest(b"", request))
        if declared is not None and declared > limit:
            self._failed_open(request, "too_large", declared)
            return _Body(stream=_relay_rest(b"", request))
        if declared is not None and not reservation.grow(declared * (1 + COMPRESSION_WORK_FACTOR)):
            self._failed_open(request, "over_budget", declared)
            return _Body(stream=_relay_rest(b"", request))
        if declared is not None:
            # Reserved above; read in one piece, with one wake-up of this task.
            body = await request.content.readexactly(declared)
        else:
            # A body of unknown length reserves its bytes as they come.
            body, stopped = await _read_limited(request, limit, reservation)
            if stopped is not None:
                self._failed_open(request, stopped, -1)
                return _Body(stream=_relay_rest(body, request, reservation))
            if not reservation.grow(len(body) * COMPRESSION_WORK_FACTOR):
                self._failed_open(request, "over_budget", len(body))
                return _Body(data=body)

        import quillmere

        started = time.perf_counter()
        loop = asyncio.get_running_loop()
        try:
            result = await loop.run_in_executor(
                self._executor,
                functools.partial(quillmere.compress, body, format=fmt, **self._options_for(fmt)),
            )
            payload = result.payload
            report = result.report
            tokens = (report.original_tokens, report.compressed_tokens)
            if self.config.explain_frames:
                payload = await loop.run_in_executor(
                    self._executor, _with_reading_guide, payload, fmt
                )
        except quillmere.InvalidInputError:
            self._failed_open(request, "invalid_input", len(body), time.perf_counter() - started)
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
            self._failed_open(request, "rejected", len(body), time.perf_counter() - started)
            return _Body(data=body)
        finally:
            # The working memory is free again; the body is dropped on return.
            reservation.shrink_to(len(body))
        seconds = time.perf_counter() - started
        self.stats.compressed(len(body), len(payload), tokens[0], tokens[1], seconds)
        request[OUTCOME_KEY] = Outcome(
            tokens_before=tokens[0], tokens_after=tokens[1], seconds=seconds
        )
        if self._recall is not None:
            self._recall.stats.compacted(report)
        reservation.shrink_to(len(payload))
        return _Body(data=payload)

    async def _plain_body(self, request: web.Request, reservation: Reservation) -> _Body:
        if not request.body_exists:
            return _Body()
        declared = request.content_length
        if (
            declared is not None
            and declared <= self.config.max_body_bytes
            and reservation.grow(declared)
        ):
            return _Body(data=await request.content.readexactly(declared))
        return _Body(stream=_relay_rest(b"", request))

    def _release(self, reservation: Reservation) -> None:
        reservation.close()
        trim = self.memory.take_trim()
        if trim is not None:
            asyncio.get_running_loop().run_in_executor(self._executor, trim)

    async def handle_forward(self, request: web.Request) -> web.StreamResponse:
        route = route_of(request.method, request.rel_url.raw_path, request.headers, self._formats)
        fmt = route.format
        self.stats.request(fmt is not None)
        headers = _end_to_end_headers(request.headers, _SET_BY_PROXY)
        target = self._target(request, route.upstream)
        reservation = Reservation(self.memory)
        if self._recalls(fmt):
            # The recall loop reads whole answers: they must come unencoded.
            headers.popall("Accept-Encoding", None)
        sent: list[bytes] = []
        # The recall loop that answers for a body sent whole; the body stays
        # counted until that loop has relayed the answer, since it may send it again.
        recall: Optional[Recall] = None
        try:
            upstream = await self._send(request, fmt, headers, target, reservation, sent)
            if sent and self._recalls(fmt):
                recall = self._recall
        except _ClientGone:
            self.stats.client_disconnect()
            return web.Response(status=400, text="request body ended early\n")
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
        finally:
            # The body has gone upstream (or nowhere): what it held is free.
            if recall is None:
                self._release(reservation)
        try:
            if recall is not None and fmt is not None:
                return await recall.relay(self, request, upstream, target, headers, sent[0], fmt)
            return await self._relay(request, upstream, target)
        finally:
            upstream.release()
            if recall is not None:
                self._release(reservation)

    async def _send(
        self,
        request: web.Request,
        fmt: Optional[str],
        headers: CIMultiDict[str],
        target: URL,
        reservation: Reservation,
        sent: list[bytes],
    ) -> aiohttp.ClientResponse:
        """Reads (and compresses) the body, sends the request upstream, and
        returns the answer once its headers are in. A body sent whole is put
        in `sent`."""
        try:
            if fmt is not None:
                body = await self._compressible_body(request, fmt, reservation)
            else:
                body = await self._plain_body(request, reservation)
        except (asyncio.IncompleteReadError, aiohttp.ClientPayloadError, ConnectionError):
            raise _ClientGone() from None
        if body.data is not None:
            sent.append(body.data)
        if body.stream is not None and request.content_length is not None:
            # The body is relayed as it comes, at the length the client declared.
            headers["Content-Length"] = str(request.content_length)
        assert self._session is not None
        return await self._session.request(
            request.method,
            target,
            headers=headers,
            data=body.data if body.stream is None else body.stream,
            allow_redirects=False,
            compress=None,
            auto_decompress=False,
        )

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
    """One line per request: method, path without its query (some APIs take a key
    there), status, size and time; for a compressible body, its tokens before
    and after and the time compression took, or why it went out unchanged.

    Never a header, never a byte of a body.
    """

    def log(self, request: web.BaseRequest, response: web.StreamResponse, time: float) -> None:
        line = "%s %s -> %s (%s bytes, %.1f ms)"
        values: list[Any] = [
            request.method,
            request.rel_url.raw_path,
            response.status,
            response.body_length,
            time * 1000.0,
        ]
        outcome = request.get(OUTCOME_KEY)
        if isinstance(outcome, Outcome):
            if outcome.unchanged is None:
                saved = outcome.tokens_before - outcome.tokens_after
                share = 100.0 * saved / outcome.tokens_before if outcome.tokens_before else 0.0
                line += ", tokens %d -> %d (%.1f%% saved)"
                values += [outcome.tokens_before, outcome.tokens_after, share]
            else:
                line += ", forwarded unchanged (%s)"
                values.append(outcome.unchanged)
            if outcome.unchanged is None or outcome.seconds:
                line += ", compression %.1f ms"
                values.append(outcome.seconds * 1000.0)
        self.logger.info(line, *values)
