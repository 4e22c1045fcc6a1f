"""The corpus manifest: it lists the corpus as it is, and a run without the
corpus still collects one test per corpus file, each skipped with its reason."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import corpus

HERE = Path(__file__).resolve().parent


@pytest.mark.skipif(not corpus.present(), reason=corpus.ABSENT)
def test_the_manifest_lists_the_corpus():
    assert corpus.listed() == corpus.scanned(), (
        "the corpus changed; write the manifest anew: python3 python/tests/corpus.py --write"
    )


def test_the_manifest_is_not_empty():
    assert len(corpus.listed()) > 200


@pytest.mark.parametrize(
    "test, select",
    [
        ("test_count_tokens.py::test_corpus_file_counts_like_tiktoken", lambda entry: True),
        (
            "test_tool_results.py::test_counts_of_corpus_results_match_tiktoken",
            corpus.fits_a_tool_result,
        ),
    ],
    ids=["count-tokens", "tool-results"],
)
def test_without_the_corpus_every_file_test_is_collected_and_skipped(tmp_path, test, select):
    nowhere = tmp_path / "nowhere"
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", test],
        env=dict(os.environ, QM_CORPUS_DIR=str(nowhere)),
        cwd=HERE,
        capture_output=True,
        text=True,
        timeout=600,
    )
    expected = sum(1 for entry in corpus.listed() if select(entry))
    assert expected > 1
    assert done.stdout.rstrip().splitlines()[-1].startswith(f"{expected} skipped"), done.stdout
    assert f"the corpus is not at {nowhere}" in done.stdout
