"""Which upstream a request goes to, and in which format its body is compressed.

Compressed (POST only, the path without its query):

    /v1/chat/completions                          openai_json            OpenAI
    /v1/responses                                 openai_responses_json  OpenAI
    /v1/messages                                  anthropic_json         Anthropic
    /v1beta/models/{model}:generateContent        gemini_json            Gemini
    /v1beta/models/{model}:streamGenerateContent  gemini_json            Gemini
    /v1beta/openai/chat/completions               openai_json            Gemini

(Gemini also under /v1/ and /v1alpha/, and for tunedModels; the last route is
Gemini's OpenAI-compatible endpoint.) Every other
request is forwarded as it came: `/v1/messages/count_tokens`, `:countTokens`,
`/v1/responses/{id}`, ... Its upstream is Gemini's for a path under /v1beta/,
/v1alpha/ or /upload/, a path whose last segment names a method after a colon
(`models/x:embedContent`; no OpenAI or Anthropic path has one) or a request
with `x-goog-api-key`; Anthropic's for `/v1/messages...`, `/v1/complete...` or
a request with `anthropic-version`; OpenAI's otherwise.
"""

from __future__ import annotations

import re
from collections.abc import Container
from typing import NamedTuple, Optional

OPENAI, ANTHROPIC, GEMINI = "openai", "anthropic", "gemini"


class Route(NamedTuple):
    upstream: str
    # The compress format of the body, or None: the body goes out as it came.
    format: Optional[str]


_EXACT = {
    "/v1/chat/completions": Route(OPENAI, "openai_json"),
    "/v1/responses": Route(OPENAI, "openai_responses_json"),
    "/v1/messages": Route(ANTHROPIC, "anthropic_json"),
    "/v1beta/openai/chat/completions": Route(GEMINI, "openai_json"),
}
_GEMINI_GENERATE = re.compile(
    r"/v1(?:beta|alpha)?/(?:models|tunedModels)/[^/:]+:(?:generateContent|streamGenerateContent)"
)
_GEMINI_METHOD = re.compile(r".*/[^/]*:[A-Za-z]+")
_GEMINI_PREFIXES = ("/v1beta/", "/v1alpha/", "/upload/")
_ANTHROPIC_PREFIXES = ("/v1/messages/", "/v1/complete/")
_ANTHROPIC_PATHS = frozenset(("/v1/messages", "/v1/complete"))


def upstream_of(path: str, headers: Container[str]) -> str:
    """The upstream of a request that is not compressed."""
    if (
        path.startswith(_GEMINI_PREFIXES)
        or "x-goog-api-key" in headers
        or (":" in path and _GEMINI_METHOD.fullmatch(path))
    ):
        return GEMINI
    if (
        path in _ANTHROPIC_PATHS
        or path.startswith(_ANTHROPIC_PREFIXES)
        or "anthropic-version" in headers
    ):
        return ANTHROPIC
    return OPENAI


def route_of(method: str, path: str, headers: Container[str], formats: Container[str]) -> Route:
    """The route of a request; `path` is the raw path without the query, `headers`
    answers `in` without regard to case, `formats` are the formats compress knows
    (a route in a format it does not know forwards its body as it came)."""
    if method == "POST":
        route = _EXACT.get(path)
        if route is None and ":" in path and _GEMINI_GENERATE.fullmatch(path):
            route = Route(GEMINI, "gemini_json")
        if route is not None:
            return route if route.format in formats else Route(route.upstream, None)
    return Route(upstream_of(path, headers), None)


def compress_formats() -> frozenset[str]:
    """The formats of the routes above that this quillmere's compress knows."""
    import quillmere

    wanted = {route.format for route in _EXACT.values()} | {"gemini_json"}
    return frozenset(
        name for name in wanted if name and hasattr(quillmere.InputFormat, name.upper())
    )
