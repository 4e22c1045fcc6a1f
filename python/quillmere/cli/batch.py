"""`quillmere inspect` over many payloads: a directory, several files or a
JSON Lines file. A progress bar on a terminal (none when stderr is piped), one
line on stderr for each payload that cannot be read or compressed, then a
summary per payload kind and, with --chart, a bar chart of savings per kind.

Ctrl-C stops the walk: the summary of the payloads finished so far is still
printed (no chart is written), and the exit code is 130. A payload that fails
does not stop the walk; the exit code is then 1.

Terminal output uses rich (progress bars and tables that degrade to plain
text when piped); the chart uses matplotlib (SVG and PNG, headless). Both are
imported here only, so neither costs anything to `import quillmere` or to the
single-payload commands.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field

import quillmere
from quillmere.cli import (
    EXIT_BAD_INPUT,
    EXIT_INTERRUPTED,
    EXIT_OK,
    CliError,
    compression_options,
    read_input,
    write_file_atomically,
    write_stdout,
)

CHART_FORMATS = (".svg", ".png")


@dataclass
class KindTotals:
    files: int = 0
    before: int = 0
    after: int = 0

    @property
    def saved(self) -> int:
        return self.before - self.after

    @property
    def savings_pct(self) -> float:
        return 100.0 * self.saved / self.before if self.before else 0.0

    def as_dict(self) -> dict:
        return {
            "files": self.files,
            "tokens_before": self.before,
            "tokens_after": self.after,
            "saved_tokens": self.saved,
            "savings_pct": round(self.savings_pct, 2),
        }


@dataclass
class Summary:
    kinds: dict[str, KindTotals] = field(default_factory=dict)
    failed: list[tuple[str, str]] = field(default_factory=list)
    done: int = 0
    total: int = 0
    interrupted: bool = False

    def add(self, kind: str, before: int, after: int) -> None:
        totals = self.kinds.setdefault(kind, KindTotals())
        totals.files += 1
        totals.before += before
        totals.after += after

    def overall(self) -> KindTotals:
        all_kinds = KindTotals()
        for totals in self.kinds.values():
            all_kinds.files += totals.files
            all_kinds.before += totals.before
            all_kinds.after += totals.after
        return all_kinds

    def as_dict(self) -> dict:
        return {
            "kinds": {kind: self.kinds[kind].as_dict() for kind in sorted(self.kinds)},
            "total": self.overall().as_dict(),
            "failed": [{"payload": name, "error": message} for name, message in self.failed],
            "payloads": self.total,
            "finished": self.done,
            "interrupted": self.interrupted,
        }


# --- the payloads -------------------------------------------------------------


@dataclass(frozen=True)
class Found:
    """A file that walking a directory came upon (not named by the user)."""

    path: str


def collect(args) -> list[tuple[str, str | bytes | Found]]:
    """(name, source) for every payload: a path named on the command line, a
    file found in a directory, or the bytes of a JSONL line."""
    items: list[tuple[str, str | bytes | Found]] = []
    for path in args.paths:
        if path != "-" and os.path.isdir(path):
            for root, dirs, files in os.walk(path, onerror=_walk_error):
                dirs.sort()
                # Every entry that is no directory is a payload, or a line on
                # stderr saying why it is not one (load): nothing is passed
                # over without a word.
                for name in sorted(files):
                    full = os.path.join(root, name)
                    items.append((full, Found(full)))
        else:
            items.append(("<stdin>" if path == "-" else path, path))
    if args.jsonl is not None:
        data = read_input(args.jsonl)
        for number, line in enumerate(data.splitlines(), start=1):
            if line.strip():
                items.append((f"{args.jsonl}:{number}", line))
    return items


def _walk_error(error: OSError) -> None:
    raise CliError(f"{error.filename}: cannot read: {error.strerror or error}")


def load(source: str | bytes | Found) -> bytes:
    if isinstance(source, Found):
        check_found(source.path)
        return read_input(source.path)
    if isinstance(source, bytes):
        import json

        try:
            json.loads(source)
        except ValueError as error:
            raise CliError(f"not a JSON document: {error}") from None
        return source
    return read_input(source)


def check_found(path: str) -> None:
    """Refuses what a walk finds that is no regular file: a symbolic link to
    nothing, or a FIFO, socket or device, which could block or never end."""
    import stat

    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        if os.path.islink(path) and not os.path.exists(path):
            raise CliError(f"{path}: broken symbolic link (to {os.readlink(path)})") from None
        raise CliError(f"{path}: cannot read: {error.strerror or error}") from None
    if not stat.S_ISREG(mode):
        raise CliError(f"{path}: not a regular file")


# --- the walk -----------------------------------------------------------------


def run_batch(args) -> int:
    if args.chart is not None:
        check_chart(args.chart)
    options = compression_options(args)
    items = collect(args)
    summary = Summary(total=len(items))

    from rich.console import Console

    err = Console(stderr=True, highlight=False)
    progress = _progress(err, len(items))
    try:
        with progress:
            task = progress.add_task("inspecting", total=len(items))
            for name, source in items:
                progress.update(task, description=_short(name))
                _inspect_one(name, source, args, options, summary, progress.console)
                summary.done += 1
                progress.advance(task)
    except KeyboardInterrupt:
        summary.interrupted = True

    if summary.interrupted:
        err.print(
            f"quillmere: interrupted after {summary.done} of {summary.total} payloads; "
            "the summary covers those",
            markup=False,
            soft_wrap=True,
        )
    print_summary(summary, args.report)
    if args.chart is not None and not summary.interrupted and summary.kinds:
        write_chart(summary, args.chart)
    if summary.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_BAD_INPUT if summary.failed else EXIT_OK


def _inspect_one(name, source, args, options, summary: Summary, console) -> None:
    try:
        data = load(source)
        report = quillmere.inspect(data, format=args.format, **options)
    except CliError as error:
        message = str(error)
    except quillmere.QuillmereError as error:
        message = f"{name}: {error}"
    else:
        summary.add(report.format, report.original_tokens, report.compressed_tokens)
        return
    if not message.startswith(name):
        message = f"{name}: {message}"
    summary.failed.append((name, message))
    console.print(f"quillmere: {message}", markup=False, highlight=False, soft_wrap=True)


def _progress(console, total: int):
    from rich.progress import (
        BarColumn,
        MofNCompleteColumn,
        Progress,
        TextColumn,
        TimeRemainingColumn,
    )

    return Progress(
        TextColumn("{task.description}", markup=False),
        BarColumn(),
        MofNCompleteColumn(),
        TimeRemainingColumn(),
        console=console,
        transient=True,
        # No bar when stderr is no terminal: pipes and logs stay clean.
        disable=not console.is_terminal or total < 2,
    )


def _short(name: str, width: int = 40) -> str:
    return name if len(name) <= width else "..." + name[-(width - 3) :]


# --- the summary --------------------------------------------------------------


def print_summary(summary: Summary, report: str) -> None:
    if report == "none":
        return
    if report == "json":
        import json

        write_stdout(json.dumps(summary.as_dict(), indent=2) + "\n")
        return
    from rich.console import Console
    from rich.table import Table

    table = Table(title="quillmere inspect: savings per kind", title_justify="left")
    table.add_column("kind")
    for heading in ("files", "tokens before", "tokens after", "saved", "savings"):
        table.add_column(heading, justify="right")

    def row(label: str, totals: KindTotals, **style) -> None:
        table.add_row(
            label,
            f"{totals.files:,}",
            f"{totals.before:,}",
            f"{totals.after:,}",
            f"{totals.saved:,}",
            f"{totals.savings_pct:.1f}%",
            **style,
        )

    kinds = sorted(summary.kinds)
    for kind in kinds:
        row(kind, summary.kinds[kind], end_section=kind == kinds[-1])
    row("all", summary.overall(), style="bold")
    console = Console(highlight=False)
    console.print(table)
    if summary.failed:
        print(f"{len(summary.failed)} payload(s) could not be inspected")
    sys.stdout.flush()


# --- the chart ----------------------------------------------------------------


def check_chart(path: str) -> None:
    """Refuses, before any work, a chart that could not be written."""
    import importlib.util

    if os.path.splitext(path)[1].lower() not in CHART_FORMATS:
        raise CliError(f"--chart {path}: the file name must end in .svg or .png")
    if importlib.util.find_spec("matplotlib") is None:
        raise CliError("--chart needs matplotlib: install quillmere[chart]")


def write_chart(summary: Summary, path: str) -> None:
    """A bar chart of the savings per kind, written whole or not at all."""
    import io

    import matplotlib
    from matplotlib.figure import Figure

    kinds = sorted(summary.kinds)
    pcts = [summary.kinds[k].savings_pct for k in kinds]
    figure = Figure(figsize=(1.6 + 1.2 * len(kinds), 4.0), layout="constrained")
    axes = figure.subplots()
    bars = axes.bar(kinds, pcts, color="#3b7dd8")
    axes.bar_label(bars, labels=[f"{p:.1f}%" for p in pcts], padding=2)
    axes.set_ylabel("tokens saved (%)")
    axes.set_ylim(min(0.0, *pcts) * 1.2 - (5.0 if min(pcts) < 0 else 0.0), max(100.0, *pcts))
    axes.axhline(0, color="black", linewidth=0.8)
    axes.set_title(f"quillmere: savings per kind ({summary.overall().files} payloads)")
    axes.tick_params(axis="x", labelrotation=20)
    buffer = io.BytesIO()
    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    # A fixed date keeps the SVG the same from run to run.
    metadata = {"Date": None} if fmt == "svg" else {}
    # Text stays text in the SVG: searchable, and it scales with the viewer.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        figure.savefig(buffer, format=fmt, metadata=metadata)
    write_file_atomically(path, buffer.getvalue())
