"""The installed package's stubs: they match the runtime (stubtest) and a
program that uses the package type-checks against them (mypy, strict)."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")

USER_PROGRAM = """
import quillmere

result: quillmere.CompressionResult = quillmere.compress(b"{}", format=quillmere.InputFormat.JSON)
saved: int = result.report.original_tokens - result.report.compressed_tokens
payload: bytes = result.payload
try:
    quillmere.decode(payload)
except quillmere.QuillmereError as error:
    message: str = str(error)
"""


def run(*args, cwd):
    # Run outside the source tree, so that only the installed package is seen.
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_stubs_match_the_runtime(tmp_path):
    done = run("mypy.stubtest", "quillmere", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_user_program_type_checks(tmp_path):
    (tmp_path / "user.py").write_text(USER_PROGRAM)
    done = run("mypy", "--strict", "--no-incremental", "user.py", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_wrong_use_is_caught(tmp_path):
    (tmp_path / "user.py").write_text("import quillmere\nquillmere.compress(42)\n")
    done = run("mypy", "--no-incremental", "user.py", cwd=tmp_path)
    assert done.returncode == 1 and "compress" in done.stdout, done.stdout
