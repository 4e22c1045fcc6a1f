"""The proxy's settings, and what they make of every compress call.

Nothing here needs the proxy extra: the command line reads its defaults from
here to show its help on any install.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

DEFAULT_MAX_ROUNDS = 3


@dataclasses.dataclass(frozen=True)
class CompactionSettings:
    """The proxy's compaction options: the policy's fields, and the rounds of recall."""

    keep_recent_turns: Optional[int] = None
    min_result_tokens: Optional[int] = None
    step: Optional[int] = None
    head_lines: Optional[int] = None
    tail_lines: Optional[int] = None
    dedupe: bool = True
    retrieval_store: Optional[str] = None
    retrieval_namespace: Optional[str] = None
    retrieval_ttl_seconds: Optional[int] = None
    max_rounds: int = DEFAULT_MAX_ROUNDS

    def policy(self) -> Any:
        import quillmere

        fields = {
            f.name: getattr(self, f.name)
            for f in dataclasses.fields(self)
            if f.name != "max_rounds" and getattr(self, f.name) is not None
        }
        return quillmere.CompactionPolicy(**fields)


@dataclasses.dataclass(frozen=True)
class ProxyConfig:
    openai_upstream: str = "https://api.openai.com"
    anthropic_upstream: str = "https://api.anthropic.com"
    gemini_upstream: str = "https://generativelanguage.googleapis.com"
    preset: str = "balanced"
    keep_tools: tuple[str, ...] = ()
    # User messages that follow the assistant's are read as tool output.
    user_observations: bool = False
    encoding: Optional[str] = None
    max_body_bytes: int = 32 * 1024 * 1024
    # What all requests in flight together may hold: bodies, and compression's
    # working memory while it runs. 512 MiB lets one body at the size limit be
    # compressed; more at once stream through unchanged.
    memory_budget_bytes: int = 512 * 1024 * 1024
    connect_timeout: float = 10.0
    read_timeout: float = 600.0
    max_connections: int = 1024
    compression_threads: int = 4
    explain_frames: bool = False
    # Present: chat requests are compacted and the proxy answers retrieval calls.
    compaction: Optional[CompactionSettings] = None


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
    if config.user_observations:
        options["user_observations"] = True
    if config.compaction is not None:
        options["compaction"] = config.compaction.policy()
    return options
