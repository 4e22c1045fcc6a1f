"""`quillmere mcp`: an MCP server over stdio with the tools retrieve, compress and count_tokens.

Built on the official MCP Python SDK (the `mcp` extra). The retrieval store is
chosen on the command line, never by a tool argument: a model must not be able
to point the server at another folder.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional, Union

__all__ = ["add_arguments", "run", "build_server"]

SERVER_NAME = "quillmere"
_FORMATS = (
    "auto",
    "openai_json",
    "anthropic_json",
    "json",
    "plain_text",
    "command_output",
    "git_diff",
    "openai_responses_json",
    "gemini_json",
)
_PRESETS = ("conservative", "balanced", "aggressive")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the options of `quillmere mcp` to `parser`."""
    parser.add_argument(
        "--retrieval-store",
        default=None,
        metavar="DIR",
        help="retrieval store that the retrieve tool reads "
        "(default: the module's, under $XDG_DATA_HOME/quillmere/retrieve)",
    )
    parser.add_argument(
        "--preset",
        default="balanced",
        choices=_PRESETS,
        help="preset of the compress tool when the call names none (default balanced)",
    )


def build_server(retrieval_store: Optional[str] = None, default_preset: str = "balanced"):
    """Returns the MCP server object (an `MCPServer`) with the three tools registered."""
    import anyio
    from mcp.server.mcpserver import MCPServer
    from mcp.server.mcpserver.exceptions import ToolError

    import quillmere

    server = MCPServer(
        SERVER_NAME,
        instructions=(
            "quillmere shrinks payloads for language models. `compress` makes a text smaller "
            "and says how many o200k_base tokens it saved; `count_tokens` counts them; "
            '`retrieve` gives back an item that pruning replaced by a {"$qm_ref": ...} marker.'
        ),
        log_level="WARNING",
    )

    @server.tool(
        name="retrieve",
        description=(
            'Return the original of an item that pruning replaced by a {"$qm_ref":{"hash":...,'
            '"namespace":...}} marker. Pass the marker itself (the object or its JSON text), '
            "or its hash (64 hex digits) and, if it has one, its namespace."
        ),
    )
    async def retrieve(
        marker: Union[dict[str, Any], str, None] = None,
        hash: Optional[str] = None,
        namespace: Optional[str] = None,
    ) -> str:
        if marker is not None and hash is not None:
            raise ToolError("pass either 'marker' or 'hash', not both")
        reference = marker if marker is not None else hash
        if not reference:
            raise ToolError("pass the marker, or the hash of the item")
        try:
            original = await anyio.to_thread.run_sync(
                lambda: quillmere.retrieve(
                    reference, retrieval_store=retrieval_store, namespace=namespace
                )
            )
        except quillmere.RetrievalError:
            raise ToolError("no such item: the hash is unknown or the item has expired") from None
        except (quillmere.QuillmereError, TypeError, ValueError, OSError) as error:
            raise ToolError(f"cannot retrieve: {error}") from None
        return original.decode("utf-8", errors="replace")

    @server.tool(
        name="compress",
        description=(
            "Compress a text for a language model and report the o200k_base tokens before "
            f"and after. format: one of {', '.join(_FORMATS)} (auto only redacts secrets). "
            f"preset: one of {', '.join(_PRESETS)}."
        ),
    )
    async def compress(
        text: str, format: str = "auto", preset: Optional[str] = None
    ) -> dict[str, Any]:
        if format.lower() not in _FORMATS:
            raise ToolError(f"unknown format {format!r}; expected one of {', '.join(_FORMATS)}")
        chosen = (preset or default_preset).lower()
        if chosen not in _PRESETS:
            raise ToolError(f"unknown preset {preset!r}; expected one of {', '.join(_PRESETS)}")
        try:
            result = await anyio.to_thread.run_sync(
                lambda: quillmere.compress(text, format=format, preset=chosen)
            )
        except quillmere.InvalidInputError as error:
            raise ToolError(f"the text cannot be read as {format}: {error}") from None
        except quillmere.QuillmereError as error:
            raise ToolError(f"compression failed: {type(error).__name__}") from None
        report = result.report
        return {
            "text": result.payload.decode("utf-8", errors="replace"),
            "original_tokens": report.original_tokens,
            "compressed_tokens": report.compressed_tokens,
            "saved_tokens": report.saved_tokens,
            "status": "compressed"
            if report.status == quillmere.Status.COMPRESSED
            else "passthrough",
            "exact": report.estimator.is_exact,
        }

    @server.tool(
        name="count_tokens",
        description="Count the o200k_base tokens of a text (the GPT-4o family's encoding).",
    )
    async def count_tokens(text: str) -> dict[str, Any]:
        try:
            tokens = await anyio.to_thread.run_sync(lambda: quillmere.count_tokens(text))
        except quillmere.QuillmereError as error:
            # EstimatorError: this build has no exact counter, and a guess is not a count.
            raise ToolError(f"cannot count: {error}") from None
        return {"tokens": tokens}

    return server


def run(args: argparse.Namespace) -> int:
    """Serves MCP on stdin/stdout until the client closes them; returns the exit code."""
    store = args.retrieval_store
    if store is not None:
        store = os.path.abspath(store)
    server = build_server(retrieval_store=store, default_preset=args.preset)
    try:
        server.run("stdio")
    except KeyboardInterrupt:
        return 130
    return 0


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="quillmere mcp", description="MCP server (stdio) with quillmere's tools."
    )
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
