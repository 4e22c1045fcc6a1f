import json
import os
import pathlib
import signal

import pytest

import quillmere


@pytest.fixture(scope="session")
def qm():
    return quillmere


# A JSON document with white space to remove, so that json_minify applies.
SPACED_JSON = json.dumps(
    {"items": [{"id": i, "name": f"n{i}"} for i in range(5)]}, indent=2
).encode()


@pytest.fixture
def spaced_json():
    return SPACED_JSON


def estimator_is_exact():
    """Whether this build counts tokens exactly (the o200k_base tokenizer)."""
    return quillmere.inspect(b"x").estimator.is_exact


REPO = pathlib.Path(__file__).resolve().parents[2]
# The shared corpus sits beside the checkout; a worktree elsewhere names it.
CORPUS = pathlib.Path(os.environ.get("QM_SHARED_DIR", REPO.parent / "shared")) / "corpus"


def corpus_files():
    """The real payloads of ../shared/corpus, sorted; empty when it is absent."""
    return sorted(p for p in CORPUS.rglob("*") if p.is_file()) if CORPUS.is_dir() else []


@pytest.fixture(scope="session")
def tiktoken_count(tmp_path_factory):
    """Token count under tiktoken, offline: the rank file shipped in core/data
    is placed in a private TIKTOKEN_CACHE_DIR under the name tiktoken looks
    for. Bytes are read with invalid UTF-8 replaced; special tokens allowed."""
    import os
    import shutil

    tiktoken = pytest.importorskip("tiktoken")
    cache = tmp_path_factory.mktemp("tiktoken_cache")
    # SHA-1 of the URL tiktoken would fetch the table from: its cache file name.
    shutil.copyfile(
        REPO / "core" / "data" / "o200k_base.tiktoken",
        cache / "fb374d419588a4632f3f557e76b4b70aebbca790",
    )
    saved = os.environ.get("TIKTOKEN_CACHE_DIR")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    try:
        enc = tiktoken.get_encoding("o200k_base")
    finally:
        if saved is None:
            del os.environ["TIKTOKEN_CACHE_DIR"]
        else:
            os.environ["TIKTOKEN_CACHE_DIR"] = saved

    def count(text) -> int:
        if not isinstance(text, str):
            text = bytes(text).decode("utf-8", errors="replace")
        return len(enc.encode(text, allowed_special="all"))

    return count


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt here, and takes its default action in
    child processes, even when the test run inherited it ignored (as every
    job that a non-interactive shell starts in the background does)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
