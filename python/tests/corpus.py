"""The real payloads of the shared corpus, for the tests that run on each of them.

The corpus lives beside the repository (../shared/corpus), or wherever
QM_CORPUS_DIR says. A clone without it still collects one test per corpus
file, each skipped with the reason: the names and sizes come from
corpus_manifest.txt, which test_corpus_manifest.py holds equal to the corpus
whenever the corpus is there. After the corpus changes, write the manifest
anew with

    python3 python/tests/corpus.py --write
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CORPUS = Path(os.environ.get("QM_CORPUS_DIR") or REPO.parent / "shared" / "corpus")
MANIFEST = Path(__file__).with_name("corpus_manifest.txt")
ABSENT = f"the corpus is not at {CORPUS}; QM_CORPUS_DIR may name where it is"


@dataclass(frozen=True, order=True)
class Entry:
    """A corpus file: its path below the corpus root (with "/"), and its size."""

    relative: str
    size: int

    @property
    def kind(self) -> str:
        """The corpus folder it sits in: json, logs, cmd, diff, chat, sessions."""
        return self.relative.split("/", 1)[0] if "/" in self.relative else ""

    @property
    def suffix(self) -> str:
        return os.path.splitext(self.relative)[1]


def fits_a_tool_result(entry: Entry) -> bool:
    """JSON, logs, command output and diffs under 300 kB: the files that the
    tool-result tests wrap in chat requests."""
    return entry.kind in ("json", "logs", "cmd", "diff") and entry.size < 300_000


def present() -> bool:
    return CORPUS.is_dir()


def scanned() -> list[Entry]:
    """The corpus as it is on disk, sorted; empty when it is absent."""
    if not present():
        return []
    return sorted(
        Entry(p.relative_to(CORPUS).as_posix(), p.stat().st_size)
        for p in CORPUS.rglob("*")
        if p.is_file()
    )


def listed() -> list[Entry]:
    """The corpus as the manifest lists it."""
    entries = []
    for line in MANIFEST.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            size, relative = line.split(" ", 1)
            entries.append(Entry(relative, int(size)))
    return entries


def entries() -> list[Entry]:
    """The corpus on disk, or the manifest's list when it is absent."""
    return scanned() if present() else listed()


def files() -> list[Path]:
    """The paths of the corpus files, sorted; empty when it is absent."""
    return [CORPUS / entry.relative for entry in scanned()]


def params(select=lambda entry: True) -> list:
    """One pytest.param per corpus file that `select` (given an Entry)
    accepts, its id the file's path below the corpus: the file's Path when
    the corpus is there, else None with a skip mark that gives the reason."""
    if present():
        return [pytest.param(CORPUS / e.relative, id=e.relative) for e in scanned() if select(e)]
    skip = pytest.mark.skip(reason=ABSENT)
    return [pytest.param(None, id=e.relative, marks=skip) for e in listed() if select(e)]


def write_manifest() -> int:
    if not present():
        print(f"corpus.py: {ABSENT}", file=sys.stderr)
        return 1
    lines = ["# The files of the shared corpus: size in bytes, path below the corpus root."]
    lines += [f"{e.size} {e.relative}" for e in scanned()]
    MANIFEST.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"corpus.py: {len(lines) - 1} files listed in {MANIFEST}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    sys.exit(write_manifest())
