"""The `quillmere` command (also `python -m quillmere`).

One verb per job, stdin and stdout by default, a terse report on stderr and a
machine-readable one on request. Exit codes: 0 done, 1 bad input (a message on
stderr, never a traceback), 2 usage, 130 interrupted.

Only argparse and the package itself are imported to start; the batch mode's
terminal library and the chart's plotting library are imported when used.
"""

from __future__ import annotations

import argparse
import os
import sys

EXIT_OK = 0
EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

FORMATS = (
    "detect",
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
PRESETS = ("conservative", "balanced", "aggressive")
ENCODINGS = ("json", "toon")
DECODE_FORMATS = ("detect", "auto", "json", "toon", "text", "openai_json", "anthropic_json")

# Subcommands that other modules of the package provide, each with
# add_arguments(parser) and run(args) -> int, imported only when used.
INTEGRATIONS = {
    "proxy": (
        "quillmere.proxy",
        "proxy",
        "run an HTTP proxy that compresses chat requests on their way to the model",
    ),
    "mcp": (
        "quillmere.mcp_server",
        "mcp",
        "run an MCP server that offers compression and retrieval as tools",
    ),
}


class CliError(Exception):
    """A failure the user can act on: printed as one line, exit code 1."""


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit code."""
    argv = sys.argv[1:] if argv is None else list(argv)
    _stand_in_for_closed_streams()
    _tolerant_streams()
    if argv and argv[0] in INTEGRATIONS:
        return _run_integration(argv[0], argv[1:])
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except CliError as error:
        return fail(str(error))
    except KeyboardInterrupt:
        print("quillmere: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return _stdout_closed()
    except OSError as error:
        # What the commands do not catch themselves (a store that cannot be
        # reached, a file system that fails under them) is still bad input
        # or a bad environment, never a traceback.
        return fail(os_message(error))


def fail(message: str) -> int:
    print(f"quillmere: {message}", file=sys.stderr)
    return EXIT_BAD_INPUT


def _stdout_closed() -> int:
    # Python would complain again when it flushes stdout at exit: point the
    # descriptor at /dev/null first.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    return fail("standard output was closed before everything was written")


def os_message(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error) or error.strerror or type(error).__name__


def _stand_in_for_closed_streams() -> None:
    # A caller may start us with a standard descriptor closed (`>&-`):
    # Python then sets sys.stdin, sys.stdout or sys.stderr to None, and the
    # next file opened would take the free descriptor. Each closed one gets a
    # stand-in: stdin and stderr /dev/null (stdin stays None, so reading it
    # is refused); stdout a pipe that nobody reads, so that writing to it
    # fails exactly as writing to a reader that went away.
    if sys.stdin is None:
        _occupy(0, os.open(os.devnull, os.O_RDONLY))
    if sys.stdout is None:
        read_end, write_end = os.pipe()
        os.close(read_end)
        _occupy(1, write_end)
        sys.stdout = open(1, "w", closefd=False)
    if sys.stderr is None:
        _occupy(2, os.open(os.devnull, os.O_WRONLY))
        sys.stderr = open(2, "w", closefd=False)


def _occupy(target: int, fd: int) -> None:
    if fd != target:
        os.dup2(fd, target)
        os.close(fd)


def _tolerant_streams() -> None:
    # File names that are not UTF-8 come back from the OS as surrogates;
    # print them escaped instead of failing.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


# --- the parser ---------------------------------------------------------------


class _Formatter(argparse.RawDescriptionHelpFormatter):
    pass


def _subparser(subparsers, name: str, summary: str, example: str, run) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        name,
        help=summary,
        description=summary[0].upper() + summary[1:] + ".",
        epilog="example:\n" + example,
        formatter_class=_Formatter,
    )
    parser.set_defaults(run=run)
    return parser


def _add_compression_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--format",
        choices=FORMATS,
        default="detect",
        help="the payload's kind; 'detect' (the default) reads it off the payload: binary is "
        "refused, a chat request is known by its keys, then JSON, a unified diff, else command "
        "output; 'auto' only redacts",
    )
    parser.add_argument("--preset", choices=PRESETS, default=None, help="default: balanced")
    parser.add_argument(
        "--target", type=_non_negative_int, metavar="N", help="a token budget to compress towards"
    )
    parser.add_argument("--encoding", choices=ENCODINGS, help="the output encoding of JSON")
    parser.add_argument(
        "--prune-keep",
        type=_ratio,
        metavar="R",
        help="prune JSON arrays, keeping this share of their items (0 to 1); the pruned "
        "items go to the retrieval store",
    )
    parser.add_argument(
        "--store",
        metavar="DIR",
        help="the retrieval store for pruned items (a directory, or a URL the library "
        "accepts); default: the user's data directory",
    )
    parser.add_argument("--namespace", metavar="NS", help="the store's namespace")
    parser.add_argument(
        "--user-observations",
        action="store_true",
        help="in OpenAI and Anthropic chat requests, read the user messages that follow the "
        "assistant's as tool output (agents that act in plain text send it so)",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quillmere",
        description="Shrink LLM payloads (chat requests, JSON, command output, diffs) with "
        "exact o200k_base token counts.",
        epilog="examples:\n"
        "  kubectl logs deploy/api | quillmere compress > logs.txt\n"
        "  quillmere inspect captured/ --chart savings.svg\n"
        "run 'quillmere COMMAND --help' for each command's options",
        formatter_class=_Formatter,
    )
    parser.add_argument("--version", action=_VersionAction)
    subparsers = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    p = _subparser(
        subparsers,
        "compress",
        "compress a payload: the result to stdout, a short report to stderr",
        "  curl -s https://api.github.com/repos/python/cpython | quillmere compress --format json\n"
        "  quillmere compress request.json --target 2000 --prune-keep 0.3 -o small.json",
        _run_compress,
    )
    p.add_argument("file", nargs="?", default="-", metavar="FILE", help="default: stdin ('-')")
    _add_compression_options(p)
    p.add_argument("-o", "--output", metavar="FILE", help="write the result here, not to stdout")
    p.add_argument(
        "--report",
        choices=("text", "json", "none"),
        default="text",
        help="the report on stderr: a short text (default), the whole report as JSON, or none",
    )

    p = _subparser(
        subparsers,
        "inspect",
        "report what compress would save, without writing anything; given a directory, "
        "several files or --jsonl, walk them all and sum up per kind",
        "  quillmere inspect request.json\n"
        "  quillmere inspect captured/ logs/*.log --chart savings.png\n"
        "  quillmere inspect --jsonl requests.jsonl --report json",
        _run_inspect,
    )
    p.add_argument("paths", nargs="*", metavar="PATH", help="files or directories; default: stdin")
    p.add_argument("--jsonl", metavar="FILE", help="a file of payloads, one JSON document a line")
    _add_compression_options(p)
    p.add_argument(
        "--report",
        choices=("text", "json", "none"),
        default="text",
        help="text (default), JSON, or none (only the exit code and the errors on stderr); "
        "for many payloads, the summary",
    )
    p.add_argument(
        "--chart",
        metavar="FILE",
        help="with many payloads: a bar chart of savings per kind "
        "(.svg or .png; needs quillmere[chart])",
    )

    p = _subparser(
        subparsers,
        "decode",
        "undo compress's lossless frames: JSON frames, folded logs, compressed tool results "
        "of chat requests, and TOON when asked",
        "  quillmere compress request.json | quillmere decode\n"
        "  quillmere compress --encoding toon data.json | quillmere decode --from toon",
        _run_decode,
    )
    p.add_argument("file", nargs="?", default="-", metavar="FILE", help="default: stdin ('-')")
    p.add_argument(
        "--from",
        dest="from_format",
        choices=DECODE_FORMATS,
        default="detect",
        help="'detect' (the default) reads the payload as compress's output: a chat request "
        "gets its tool results back, JSON its frames expanded, a folded log its lines; any "
        "other text, TOON included, comes back as it is. 'auto' is the library's own guess "
        "(JSON, else TOON); the others name the payload's kind",
    )

    p = _subparser(
        subparsers,
        "retrieve",
        "print the original bytes of an item that pruning or compaction moved to the store",
        "  quillmere retrieve 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
        "  quillmere retrieve '{\"$qm_ref\": {...}}' --store ./store\n"
        "  quillmere retrieve qm:049419197767600 --namespace session-7",
        _run_retrieve,
    )
    p.add_argument(
        "reference",
        metavar="MARKER|HASH|HANDLE",
        help="a marker (its JSON text), a hash, or the handle a stub names (qm:...)",
    )
    p.add_argument("--store", metavar="DIR", help="default: the user's data directory")
    p.add_argument("--namespace", metavar="NS")

    p = _subparser(
        subparsers,
        "count",
        "count the exact o200k_base tokens of files or stdin",
        "  git diff | quillmere count\n  quillmere count README.md docs/*.md",
        _run_count,
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="default: stdin")

    for name, (_, extra, summary) in INTEGRATIONS.items():
        p = subparsers.add_parser(
            name, help=f"{summary} (needs quillmere[{extra}])", add_help=False
        )
        p.add_argument("rest", nargs=argparse.REMAINDER)
    return parser


class _VersionAction(argparse.Action):
    """--version: the package's version, as its metadata also gives it."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(_version())
        parser.exit()


def _version() -> str:
    from quillmere._version import __version__

    return f"quillmere {__version__}"


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _ratio(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1: {text}")
    return value


def _run_integration(name: str, argv: list[str]) -> int:
    import importlib

    module_name, extra, summary = INTEGRATIONS[name]
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        return fail(f"'quillmere {name}' is not available ({error}); install quillmere[{extra}]")
    parser = argparse.ArgumentParser(prog=f"quillmere {name}", description=summary + ".")
    module.add_arguments(parser)
    args = parser.parse_args(argv)
    try:
        return int(module.run(args))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


# --- input and output ---------------------------------------------------------


def display_name(path: str) -> str:
    return "<stdin>" if path == "-" else path


def read_input(path: str) -> bytes:
    """The bytes of a file, or of stdin for '-'; CliError when unreadable."""
    if path == "-":
        if sys.stdin is None:
            raise CliError("no standard input to read")
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except IsADirectoryError:
        raise CliError(f"{path}: is a directory, not a file") from None
    except OSError as error:
        raise CliError(f"{path}: cannot read: {error.strerror or error}") from None


def write_output(data: bytes, path: str | None) -> None:
    """Writes all of `data` to stdout, or to a file that appears whole or not
    at all (a temporary file beside it, renamed over it when complete)."""
    if path is None or path == "-":
        write_stdout(data)
        return
    write_file_atomically(path, data)


def write_stdout(data: bytes | str) -> None:
    """Writes all of `data` to stdout, or raises BrokenPipeError.

    A buffered write larger than the buffer goes straight to the pipe and may
    come back short, without an error, when the reader goes away meanwhile
    (`| head -c 10`): the rest is written until the pipe refuses it, so that
    a reader that stops early is reported whatever the size of the output."""
    if isinstance(data, str):
        data = data.encode(sys.stdout.encoding or "utf-8", errors="backslashreplace")
    sys.stdout.flush()
    stream = sys.stdout.buffer
    view = memoryview(data)
    while view:
        written = stream.write(view)
        view = view[written if written is not None else len(view) :]
    stream.flush()


def write_file_atomically(path: str, data: bytes) -> None:
    """Writes `path` whole or not at all, with the mode a shell redirection
    would give it: an existing file keeps its mode, a new one gets 0666
    less the umask."""
    import tempfile

    folder = os.path.dirname(os.path.abspath(path))
    mode = _redirection_mode(path)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".quillmere-", suffix=".tmp")
    except OSError as error:
        raise CliError(f"{path}: cannot write: {error.strerror or error}") from None
    try:
        # mkstemp makes the file private (0600) whatever the umask.
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise CliError(f"{path}: cannot write: {error.strerror or error}") from None
        raise


def _redirection_mode(path: str) -> int:
    import stat

    try:
        existing = os.stat(path)
    except OSError:
        existing = None
    if existing is not None and stat.S_ISREG(existing.st_mode):
        return stat.S_IMODE(existing.st_mode)
    umask = os.umask(0o022)  # reading the umask means setting it: put it back at once
    os.umask(umask)
    return 0o666 & ~umask


# --- compress and inspect -----------------------------------------------------


def compression_options(args) -> dict:
    import quillmere

    options = {"preset": args.preset, "target_tokens": args.target, "encoding": args.encoding}
    if args.user_observations:
        options["user_observations"] = True
    if args.prune_keep is not None or args.store is not None or args.namespace is not None:
        if args.prune_keep is None and args.target is None:
            raise CliError("--store and --namespace need --prune-keep or --target")
        try:
            options["pruning"] = quillmere.PruningPolicy(
                keep_ratio=args.prune_keep,
                retrieval_store=args.store,
                retrieval_namespace=args.namespace,
            )
        except quillmere.QuillmereError as error:
            raise CliError(str(error)) from None
    return options


def run_library(function, data: bytes, name: str, **options):
    """Runs compress or inspect; the library's errors become CliError."""
    import quillmere

    try:
        return function(data, **options)
    except quillmere.QuillmereError as error:
        raise CliError(f"{name}: {error}") from None
    except OSError as error:
        raise CliError(f"{name}: {os_message(error)}") from None


def _run_compress(args) -> int:
    import quillmere

    name = display_name(args.file)
    data = read_input(args.file)
    options = compression_options(args)
    result = run_library(quillmere.compress, data, name, format=args.format, **options)
    write_output(result.payload, args.output)
    if args.report == "json":
        _print_json(result.report.raw, sys.stderr)
        return EXIT_OK
    if args.report == "text":
        print(text_report(result.report.raw), file=sys.stderr)
    print_warnings(result.report.raw)
    return EXIT_OK


def _run_inspect(args) -> int:
    import quillmere

    many = args.jsonl is not None or len(args.paths) > 1
    many = many or any(p != "-" and os.path.isdir(p) for p in args.paths)
    if many:
        from quillmere.cli.batch import run_batch

        return run_batch(args)
    if args.chart:
        raise CliError("--chart needs several payloads: a directory, files or --jsonl")
    path = args.paths[0] if args.paths else "-"
    name = display_name(path)
    data = read_input(path)
    options = compression_options(args)
    report = run_library(quillmere.inspect, data, name, format=args.format, **options)
    if args.report == "json":
        _print_json(report.raw, sys.stdout)
    elif args.report == "text":
        write_stdout(text_report(report.raw) + "\n")
    print_warnings(report.raw)
    return EXIT_OK


def print_warnings(raw: dict) -> None:
    """One line on stderr for each warning that the call did less than asked
    (severity warn or above), whatever the report form."""
    for warning in raw.get("warnings") or []:
        if warning.get("severity") != "info":
            print(f"quillmere: warning: {warning['message']}", file=sys.stderr)


def text_report(raw: dict) -> str:
    """The format (the one detected, under detect), tokens before and after,
    the savings, and each transform's status."""
    lines = [
        f"{raw['format']}: {raw['original_tokens']} -> {raw['compressed_tokens']} tokens, "
        f"saved {raw['saved_tokens']} ({raw['savings_pct']:.1f}%), {raw['status']}"
    ]
    for step in raw.get("transforms") or []:
        detail = ""
        if step["status"] == "applied":
            detail = f"{step['tokens_before']} -> {step['tokens_after']}"
        if step.get("skipped_reason"):
            detail = step["skipped_reason"]
        lines.append(f"  {step['id']:<22} {step['status']:<12} {detail}".rstrip())
    budget = raw.get("budget") or {}
    if budget.get("status") not in (None, "not_requested"):
        lines.append(f"  budget: {budget['status']} (target {budget.get('target_tokens')})")
    return "\n".join(lines)


def _print_json(value, stream) -> None:
    import json

    text = json.dumps(value, ensure_ascii=False, indent=2) + "\n"
    if stream is sys.stdout:
        write_stdout(text)
    else:
        stream.write(text)
        stream.flush()


# --- decode, retrieve, count --------------------------------------------------


def _run_decode(args) -> int:
    import quillmere

    name = display_name(args.file)
    data = read_input(args.file)
    try:
        decoded = quillmere.decode(data, from_format=args.from_format)
    except quillmere.QuillmereError as error:
        raise CliError(f"{name}: {error}") from None
    write_output(decoded, None)
    return EXIT_OK


def _run_retrieve(args) -> int:
    import quillmere

    try:
        original = quillmere.retrieve(
            args.reference, retrieval_store=args.store, namespace=args.namespace
        )
    except quillmere.QuillmereError as error:
        raise CliError(str(error)) from None
    except OSError as error:  # a store that cannot be read or reached
        raise CliError(os_message(error)) from None
    write_output(original, None)
    return EXIT_OK


def _run_count(args) -> int:
    import quillmere

    paths = args.files or ["-"]
    if len(paths) == 1:
        # Like wc: the count and the file's name; stdin alone has no name.
        count = quillmere.count_tokens(read_input(paths[0]))
        write_stdout(f"{count}\n" if paths[0] == "-" else f"{count} {paths[0]}\n")
        return EXIT_OK
    # One line a file, then the total; an unreadable file is reported and
    # the others still counted.
    total, status, lines = 0, EXIT_OK, []
    for path in paths:
        try:
            count = quillmere.count_tokens(read_input(path))
        except CliError as error:
            fail(str(error))
            status = EXIT_BAD_INPUT
            continue
        total += count
        lines.append(f"{count:>10} {display_name(path)}\n")
    lines.append(f"{total:>10} total\n")
    write_stdout("".join(lines))
    return status
