"""`quillmere proxy`: a local HTTP proxy that compresses OpenAI, Anthropic and Gemini requests.

Point an SDK's base URL at it (`http://127.0.0.1:8787/v1` for OpenAI,
`http://127.0.0.1:8787` for Anthropic and Gemini) and every chat request is
compressed before it goes upstream. Serving needs the `proxy` extra (aiohttp,
prometheus_client); this module and the command line's help do not, so that
`quillmere proxy --help` works on any install and says what to install.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys
from typing import TYPE_CHECKING, Any, Optional
from urllib.parse import urlsplit

from .config import (
    DEFAULT_MAX_ROUNDS,
    CompactionSettings,
    ProxyConfig,
    compress_options,
    compress_takes_keep_tools,
)

if TYPE_CHECKING:
    from .server import Proxy

__all__ = ["Proxy", "ProxyConfig", "add_arguments", "run", "serve"]

DEFAULT_LISTEN = "127.0.0.1:8787"
OPENAI_UPSTREAM_ENV = "QUILLMERE_OPENAI_UPSTREAM"
ANTHROPIC_UPSTREAM_ENV = "QUILLMERE_ANTHROPIC_UPSTREAM"
GEMINI_UPSTREAM_ENV = "QUILLMERE_GEMINI_UPSTREAM"
MEMORY_BUDGET_ENV = "QUILLMERE_PROXY_MEMORY_BUDGET_MB"

EXTRA_MODULES = ("aiohttp", "prometheus_client")
INSTALL_HINT = "pip install 'quillmere[proxy]'"

# The output encodings compress takes for chat requests (TOON is for generic JSON only).
ENCODINGS = ("auto", "json")

EXAMPLE = f"""\
example:
  quillmere proxy --preset balanced --keep-tools read_file
  quillmere proxy --compaction --store ~/.cache/qm-sessions --keep-recent-turns 2
  OPENAI_BASE_URL=http://127.0.0.1:8787/v1 ANTHROPIC_BASE_URL=http://127.0.0.1:8787 my-agent
  GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:8787 my-gemini-agent

needs the proxy extra ({", ".join(EXTRA_MODULES)}): {INSTALL_HINT}
"""


def __getattr__(name: str) -> Any:
    # `Proxy` comes with aiohttp, imported when first asked for.
    if name == "Proxy":
        from .server import Proxy

        return Proxy
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def missing_extra() -> Optional[str]:
    """The first module of the proxy extra that cannot be imported, or None."""
    import importlib

    for module in EXTRA_MODULES:
        try:
            importlib.import_module(module)
        except ImportError:
            return module
    return None


def _positive(kind):
    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be above zero: {text!r}")
        return value

    return parse


def _listen_address(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {port!r}") from None
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {port!r}")
    return host, number


def _upstream(text: str) -> str:
    try:
        url = urlsplit(text)
        host = url.hostname
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a URL: {text!r}") from None
    if url.scheme not in ("http", "https") or not host:
        raise argparse.ArgumentTypeError(f"expected an http(s) URL, got {text!r}")
    if url.query or url.fragment:
        raise argparse.ArgumentTypeError("an upstream base URL takes no query or fragment")
    return text


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the options of `quillmere proxy` to `parser`."""
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.epilog = EXAMPLE
    parser.add_argument(
        "--listen",
        type=_listen_address,
        default=_listen_address(DEFAULT_LISTEN),
        metavar="HOST:PORT",
        help=f"address to serve on (default {DEFAULT_LISTEN}; port 0 picks a free one)",
    )
    parser.add_argument(
        "--openai-upstream",
        type=_upstream,
        default=os.environ.get(OPENAI_UPSTREAM_ENV, ProxyConfig.openai_upstream),
        metavar="URL",
        help=f"OpenAI API base, without /v1 (env {OPENAI_UPSTREAM_ENV}; "
        f"default {ProxyConfig.openai_upstream})",
    )
    parser.add_argument(
        "--anthropic-upstream",
        type=_upstream,
        default=os.environ.get(ANTHROPIC_UPSTREAM_ENV, ProxyConfig.anthropic_upstream),
        metavar="URL",
        help=f"Anthropic API base, without /v1 (env {ANTHROPIC_UPSTREAM_ENV}; "
        f"default {ProxyConfig.anthropic_upstream})",
    )
    parser.add_argument(
        "--gemini-upstream",
        type=_upstream,
        default=os.environ.get(GEMINI_UPSTREAM_ENV, ProxyConfig.gemini_upstream),
        metavar="URL",
        help=f"Gemini API base, without /v1beta (env {GEMINI_UPSTREAM_ENV}; "
        f"default {ProxyConfig.gemini_upstream})",
    )
    parser.add_argument(
        "--preset",
        default="balanced",
        choices=("conservative", "balanced", "aggressive"),
        help="compression preset (default balanced)",
    )
    parser.add_argument(
        "--keep-tools",
        action="append",
        default=[],
        metavar="NAME[,NAME...]",
        help="leave the results of these tools verbatim (repeatable)",
    )
    parser.add_argument(
        "--user-observations",
        action="store_true",
        help="in OpenAI and Anthropic chat requests, read the user messages that follow the "
        "assistant's as tool output (agents that act in plain text send it so)",
    )
    parser.add_argument(
        "--encoding",
        default=None,
        choices=ENCODINGS,
        help="output encoding passed to compress; default: the module's",
    )
    parser.add_argument(
        "--max-body-mb",
        type=_positive(float),
        default=32.0,
        metavar="MB",
        help="bodies above this size are forwarded unchanged, as they stream (default 32)",
    )
    default_budget_mb = ProxyConfig.memory_budget_bytes // (1024 * 1024)
    parser.add_argument(
        "--memory-budget-mb",
        type=_positive(float),
        default=os.environ.get(MEMORY_BUDGET_ENV, str(default_budget_mb)),
        metavar="MB",
        help="what all requests in flight may hold together, their bodies and the "
        "compression of them; past it, bodies stream through unchanged "
        f"(env {MEMORY_BUDGET_ENV}; default {default_budget_mb})",
    )
    parser.add_argument(
        "--connect-timeout",
        type=_positive(float),
        default=10.0,
        metavar="SECONDS",
        help="time to connect to an upstream before answering 504 (default 10)",
    )
    parser.add_argument(
        "--read-timeout",
        type=_positive(float),
        default=600.0,
        metavar="SECONDS",
        help="longest silence of an upstream before answering 504 or cutting the "
        "stream (default 600)",
    )
    parser.add_argument(
        "--threads",
        type=_positive(int),
        default=max(2, min(8, os.cpu_count() or 2)),
        metavar="N",
        help="threads that compress bodies (default: one per core, 2 to 8)",
    )
    parser.add_argument(
        "--explain-frames",
        action="store_true",
        help="add a short guide to the frames a compressed request holds to its system text "
        "(the same text for the same kinds of frame, so prompt caches keep hitting)",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="log warnings only, not every request",
    )
    group = parser.add_argument_group(
        "session compaction",
        "Elide old tool results into the retrieval store and answer the model's "
        "quillmere_retrieve calls in the proxy (the client never sees the tool).",
    )
    group.add_argument("--compaction", action="store_true", help="turn session compaction on")
    for flag, field, what in (
        ("--keep-recent-turns", "keep_recent_turns", "results of the last N turns stay"),
        ("--min-result-tokens", "min_result_tokens", "smaller results stay"),
        ("--compaction-step", "step", "the elision boundary moves every N turns"),
        ("--head-lines", "head_lines", "first lines a stub keeps"),
        ("--tail-lines", "tail_lines", "last lines a stub keeps"),
    ):
        group.add_argument(
            flag,
            dest=field,
            type=_count,
            default=None,
            metavar="N",
            help=f"{what} (default: the policy's)",
        )
    group.add_argument(
        "--no-dedupe",
        dest="dedupe",
        action="store_false",
        help="leave repeated results as they are",
    )
    group.add_argument(
        "--store",
        metavar="DIR|URL",
        default=None,
        help="where elided originals go: a directory or redis://... (default: the data directory)",
    )
    group.add_argument("--namespace", metavar="NS", default=None, help="the store's namespace")
    group.add_argument(
        "--ttl-seconds", type=_count, default=None, metavar="S", help="lifetime of the originals"
    )
    group.add_argument(
        "--max-recall-rounds",
        type=_count,
        default=DEFAULT_MAX_ROUNDS,
        metavar="N",
        help=f"follow-up requests per request at most (default {DEFAULT_MAX_ROUNDS})",
    )


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _compaction(args: argparse.Namespace) -> Optional[CompactionSettings]:
    if not getattr(args, "compaction", False):
        return None
    return CompactionSettings(
        keep_recent_turns=args.keep_recent_turns,
        min_result_tokens=args.min_result_tokens,
        step=args.step,
        head_lines=args.head_lines,
        tail_lines=args.tail_lines,
        dedupe=args.dedupe,
        retrieval_store=args.store,
        retrieval_namespace=args.namespace,
        retrieval_ttl_seconds=args.ttl_seconds,
        max_rounds=args.max_recall_rounds,
    )


def config_from_args(args: argparse.Namespace) -> ProxyConfig:
    keep = tuple(
        name.strip() for value in args.keep_tools for name in value.split(",") if name.strip()
    )
    return ProxyConfig(
        openai_upstream=args.openai_upstream,
        anthropic_upstream=args.anthropic_upstream,
        gemini_upstream=args.gemini_upstream,
        preset=args.preset,
        keep_tools=keep,
        user_observations=args.user_observations,
        encoding=args.encoding,
        max_body_bytes=int(args.max_body_mb * 1024 * 1024),
        memory_budget_bytes=int(args.memory_budget_mb * 1024 * 1024),
        connect_timeout=args.connect_timeout,
        read_timeout=args.read_timeout,
        compression_threads=args.threads,
        explain_frames=args.explain_frames,
        compaction=_compaction(args),
    )


def check_options(config: ProxyConfig) -> Optional[str]:
    """Runs compress once with the configured options; returns what is wrong, or None."""
    import quillmere

    probe = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'
    try:
        quillmere.compress(probe, format="openai_json", **compress_options(config))
    except (TypeError, OverflowError, quillmere.QuillmereError) as error:
        return str(error)
    return None


async def serve(
    config: ProxyConfig,
    host: str,
    port: int,
    *,
    quiet: bool = False,
    stop: Optional[asyncio.Event] = None,
) -> None:
    """Serves until `stop` is set (or forever); announces the bound address on stderr."""
    from aiohttp import web

    from .connection import ProxyRunner
    from .server import AccessLogger, Proxy

    proxy = Proxy(config)
    runner = ProxyRunner(
        proxy.make_app(),
        access_log_class=AccessLogger,
        access_log=None if quiet else logging.getLogger("quillmere.proxy.access"),
        handle_signals=False,
        # A body with a Content-Encoding is relayed as the client encoded it.
        auto_decompress=False,
    )
    await runner.setup()
    site = web.TCPSite(runner, host, port, backlog=1024, reuse_address=True)
    await site.start()
    bound = runner.addresses[0]
    shown_host = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
    print(
        f"quillmere proxy listening on http://{shown_host}:{bound[1]}", file=sys.stderr, flush=True
    )
    try:
        await (stop.wait() if stop is not None else asyncio.Event().wait())
    finally:
        await runner.cleanup()


def run(args: argparse.Namespace) -> int:
    """Runs `quillmere proxy` with parsed `args`; returns the exit code."""
    missing = missing_extra()
    if missing is not None:
        print(
            f"quillmere proxy: needs the proxy extra (no module named {missing!r}): {INSTALL_HINT}",
            file=sys.stderr,
        )
        return 1
    logging.basicConfig(
        level=logging.WARNING if args.quiet else logging.INFO,
        format="%(asctime)s %(name)s %(levelname)s %(message)s",
    )
    config = config_from_args(args)
    problem = check_options(config)
    if problem is not None:
        print(f"quillmere proxy: {problem}", file=sys.stderr)
        return 2
    if config.keep_tools and not compress_takes_keep_tools():
        logging.getLogger("quillmere.proxy").info(
            "this quillmere leaves every tool result's text as it is: --keep-tools is moot"
        )
    from .memory import COMPRESSION_WORK_FACTOR

    largest = config.memory_budget_bytes // (1 + COMPRESSION_WORK_FACTOR)
    if largest < config.max_body_bytes:
        logging.getLogger("quillmere.proxy").info(
            "bodies above %.1f MB go out unchanged: compressing one takes more than "
            "--memory-budget-mb",
            largest / (1024 * 1024),
        )
    host, port = args.listen

    async def main() -> None:
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGINT, signal.SIGTERM):
            try:
                loop.add_signal_handler(signum, stop.set)
            except (NotImplementedError, RuntimeError):
                pass
        await serve(config, host, port, quiet=args.quiet, stop=stop)

    try:
        asyncio.run(main())
    except OSError as error:
        print(
            f"quillmere proxy: cannot listen on {host}:{port}: {error.strerror or error}",
            file=sys.stderr,
        )
        return 1
    return 0
