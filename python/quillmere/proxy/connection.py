"""The proxy's HTTP connections: aiohttp's, minus every way they would repeat a client's bytes.

aiohttp answers a request it cannot parse (a control character in a header, a
bare CR, an obs-fold, a line over the limit) with its parser's message, which
quotes the offending line, and logs the same message with a traceback. The
offending line is usually a header, and the headers that matter here carry
API keys. The handler below answers such a request with a fixed text and logs
the kind of fault only; every other failure it logs by exception class and
stack frames, without the exception's message.
"""

from __future__ import annotations

import sys
import traceback
from http import HTTPStatus
from typing import Any, Optional

from aiohttp import web
from aiohttp.http_exceptions import BadHttpMethod, HttpProcessingError


def _phrase(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Error"


class _RequestHandler(web.RequestHandler):
    # No new attributes: instances are made by aiohttp and re-classed (see _Server).
    __slots__ = ()

    def log_exception(self, *args: Any, **kw: Any) -> None:
        error = kw.pop("exc_info", None)
        if not isinstance(error, BaseException):
            error = sys.exc_info()[1]
        if error is None:
            self.logger.error(*args, **kw)
            return
        message, *values = args if args else ("unhandled exception",)
        text = str(message) % tuple(values) if values else str(message)
        frames = "".join(traceback.format_tb(error.__traceback__)).rstrip()
        self.logger.error("%s (%s)\n%s", text, type(error).__name__, frames, **kw)

    def handle_error(
        self,
        request: web.BaseRequest,
        status: int = 500,
        exc: Optional[BaseException] = None,
        message: Optional[str] = None,
    ) -> web.StreamResponse:
        if not isinstance(exc, HttpProcessingError):
            return super().handle_error(request, status, exc, message)
        kind = type(exc).__name__
        # Other things than HTTP reach a public port (TLS, scanners): as aiohttp
        # does, a connection that opens with garbage is not worth a warning.
        level = "debug" if isinstance(exc, BadHttpMethod) else "warning"
        getattr(self.logger, level)(
            "unreadable request from %s answered %d (%s)", request.remote, status, kind
        )
        if request.writer.output_size > 0:
            raise ConnectionError("an answer has begun already; the connection is dropped")
        response = web.Response(
            status=status,
            text=f"{status} {_phrase(status)}: the request could not be parsed ({kind})\n",
        )
        response.force_close()
        return response


class _Server(web.Server):
    def __call__(self) -> web.RequestHandler:
        handler = super().__call__()
        # aiohttp builds the handler with the application's arguments; the
        # subclass only overrides methods and adds no slot, so re-classing the
        # instance is exact and keeps aiohttp's own construction.
        handler.__class__ = _RequestHandler
        return handler


class ProxyRunner(web.AppRunner):
    """An AppRunner whose connections are handled by `_RequestHandler`."""

    async def _make_server(self) -> web.Server:
        server = await super()._make_server()
        server.__class__ = _Server
        return server
