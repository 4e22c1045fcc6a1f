"""The `quillmere` command, end to end: the installed console script run as a
subprocess, with pipes, files, directories, a closed stdout and Ctrl-C."""

import json
import os
import pty
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quillmere as qm
from quillmere._version import __version__
from redis_support import closed_port

# The installed console script; from a source tree without one, the module form.
SCRIPT = Path(sys.executable).parent / "quillmere"
COMMAND = [str(SCRIPT)] if SCRIPT.is_file() else [sys.executable, "-m", "quillmere"]
SHELL_COMMAND = " ".join(f"'{part}'" for part in COMMAND)

OPENAI = {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi " * 50}]}
ANTHROPIC = {
    "model": "claude",
    "system": "be brief",
    "messages": [{"role": "user", "content": "x"}],
}
ANTHROPIC_TOOLS = {
    "model": "claude",
    "max_tokens": 10,
    "tools": [{"name": "f", "input_schema": {"type": "object"}}],
    "messages": [{"role": "user", "content": "x"}],
}
ANTHROPIC_BLOCKS = {
    "messages": [
        {
            "role": "assistant",
            "content": [{"type": "tool_use", "id": "t", "name": "f", "input": {}}],
        }
    ]
}
RESPONSES = {
    "model": "gpt-4o",
    "input": [
        {"role": "user", "content": "x"},
        {"type": "function_call_output", "call_id": "c", "output": "y"},
    ],
}
GEMINI = {"contents": [{"role": "user", "parts": [{"text": "x"}]}]}
RECORDS = {
    "items": [
        {"id": i, "name": f"user {i}", "active": i % 2 == 0, "score": i * 1.5} for i in range(30)
    ]
}
WORDS = ["order", "line", "product", "customer", "shipping", "invoice", "payment"]
PRUNABLE = {
    "items": [
        {"id": i, "message": f"request {i}: " + " ".join(WORDS[(i * w) % 7] for w in range(60))}
        for i in range(40)
    ]
}
GIT_DIFF = b"diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-a = 1\n+a = 2\n"
PLAIN_DIFF = b"--- x.py.orig\n+++ x.py\n@@ -1 +1 @@\n-a = 1\n+a = 2\n"
LOG = b"".join(
    b"2024-01-01 12:00:%02d INFO worker %d started job %d\n" % (i % 60, i % 3, i)
    for i in range(200)
)


def js(value) -> bytes:
    return json.dumps(value, indent=2).encode()


def run(*args, input=None, cwd=None, env=None, timeout=120):
    return subprocess.run(
        [*COMMAND, *(a if isinstance(a, bytes) else str(a) for a in args)],
        input=input,
        capture_output=True,
        cwd=cwd,
        env=env,
        timeout=timeout,
    )


def assert_clean_failure(done, code, *fragments):
    err = done.stderr.decode(errors="replace")
    assert done.returncode == code, err
    assert "Traceback" not in err, err
    for fragment in fragments:
        assert fragment in err, err


# --- detection ----------------------------------------------------------------


@pytest.mark.parametrize(
    "data, kind",
    [
        (js(OPENAI), "openai_json"),
        (js(ANTHROPIC), "anthropic_json"),
        (js(ANTHROPIC_TOOLS), "anthropic_json"),
        (js(ANTHROPIC_BLOCKS), "anthropic_json"),
        (js(RESPONSES), "openai_responses_json"),
        (js(GEMINI), "gemini_json"),
        (b'{"input": [{"role": "user", "content": "no type"}]}', "json"),
        (b'{"input": "text only"}', "json"),
        (b'{"contents": [{"role": "user"}]}', "json"),
        (js(RECORDS), "json"),
        (b"  [1, 2, 3]", "json"),
        (b'{"messages": "not a list"}', "json"),
        (GIT_DIFF, "git_diff"),
        (PLAIN_DIFF, "git_diff"),
        (LOG, "command_output"),
        (b'{"truncated": ', "command_output"),
        (b"", "command_output"),
    ],
    ids=[
        "openai",
        "anthropic-system",
        "anthropic-tools",
        "anthropic-blocks",
        "responses",
        "gemini",
        "input-without-types",
        "input-as-text",
        "contents-without-parts",
        "json-object",
        "json-array",
        "messages-not-a-list",
        "git-diff",
        "unified-diff",
        "log",
        "broken-json",
        "empty",
    ],
)
def test_detection(data, kind):
    # The command line's default is the library's DETECT, which reports the
    # format it found.
    assert qm.inspect(data, format=qm.InputFormat.DETECT).format == kind
    assert qm.inspect(data, format="detect").format == kind


def test_detection_refuses_binary():
    with pytest.raises(qm.InvalidInputError, match="binary input"):
        qm.compress(b"PK\x03\x04\x00\x00binary", format=qm.InputFormat.DETECT)


# --- help, usage, exit codes --------------------------------------------------


@pytest.mark.parametrize("command", ["compress", "inspect", "decode", "retrieve", "count"])
def test_every_command_has_help_with_an_example(command):
    done = run(command, "--help")
    assert done.returncode == 0
    assert b"example:" in done.stdout and b"quillmere " + command.encode() in done.stdout


def test_version():
    # The same from an installed package and from a source tree.
    done = run("--version")
    assert done.returncode == 0 and done.stdout.decode() == f"quillmere {__version__}\n"
    assert __version__.startswith("1.")


def test_module_form_runs_the_same_command():
    done = subprocess.run(
        [sys.executable, "-m", "quillmere", "count"], input=b"hello world", capture_output=True
    )
    assert done.returncode == 0 and done.stdout == b"2\n"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["frobnicate"],
        ["compress", "--preset", "extreme"],
        ["compress", "--target", "-3"],
        ["compress", "--prune-keep", "1.5"],
        ["inspect", "--bogus"],
    ],
    ids=[
        "no-command",
        "unknown-command",
        "bad-choice",
        "negative-target",
        "ratio-range",
        "bad-option",
    ],
)
def test_usage_errors_exit_2(args):
    done = run(*args)
    assert_clean_failure(done, 2, "usage: quillmere")


def test_import_stays_light():
    # The command line's modules and libraries load only when it runs.
    heavy = ("argparse", "rich", "matplotlib", "quillmere.cli")
    code = f"import sys, quillmere\nprint([m for m in {heavy!r} if m in sys.modules])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.strip() == "[]", done.stderr


# --- compress -----------------------------------------------------------------


def test_compress_pipes_the_payload_and_reports_on_stderr():
    done = run("compress", input=js(RECORDS))
    assert done.returncode == 0
    assert done.stdout == qm.compress(js(RECORDS), format="json").payload
    report = qm.inspect(js(RECORDS), format="json")
    first = done.stderr.decode().splitlines()[0]
    assert first.startswith(
        f"json: {report.original_tokens} -> {report.compressed_tokens} tokens, saved "
    )
    assert "json_minify" in done.stderr.decode() and "applied" in done.stderr.decode()


def test_compress_reads_a_file_like_stdin(tmp_path):
    path = tmp_path / "log.txt"
    path.write_bytes(LOG)
    assert run("compress", path).stdout == run("compress", "-", input=LOG).stdout


@pytest.mark.parametrize("fmt", ["json", "command_output", "plain_text", "auto"])
def test_an_explicit_format_is_the_library_format(fmt):
    data = js(RECORDS)
    done = run("compress", "--format", fmt, "--report", "json", input=data)
    assert done.returncode == 0
    expected = qm.compress(data, format=fmt)
    assert done.stdout == expected.payload
    assert json.loads(done.stderr)["compressed_tokens"] == expected.report.compressed_tokens


def test_user_observations_reads_user_messages_as_tool_output():
    log = "".join(f"2024-05-01T10:00:{i % 60:02d}Z INFO worker {i % 3} done job {i}\n"
                  for i in range(200))
    body = js({"model": "m", "messages": [
        {"role": "user", "content": "Run the jobs."},
        {"role": "assistant", "content": "./run.sh"},
        {"role": "user", "content": log},
        {"role": "assistant", "content": "submit"},
        {"role": "user", "content": "ok"}]})
    plain = run("compress", "--format", "openai_json", "--report", "none", input=body)
    read = run("compress", "--format", "openai_json", "--report", "none",
               "--user-observations", input=body)
    assert plain.returncode == read.returncode == 0
    assert json.loads(plain.stdout)["messages"][2]["content"] == log
    expected = qm.compress(body, format="openai_json", user_observations=True).payload
    assert read.stdout == expected and len(expected) < len(plain.stdout)


def test_report_json_and_none():
    done = run("compress", "--report", "json", "--preset", "aggressive", input=js(RECORDS))
    report = json.loads(done.stderr)
    assert report["preset"] == "aggressive" and report["format"] == "json"
    assert run("compress", "--report", "none", input=js(RECORDS)).stderr == b""


def test_output_file_is_written_whole_or_left_alone(tmp_path):
    out = tmp_path / "out.json"
    done = run("compress", "-o", out, input=js(RECORDS))
    assert done.returncode == 0 and done.stdout == b""
    assert out.read_bytes() == qm.compress(js(RECORDS), format="json").payload
    out.write_bytes(b"previous")
    done = run("compress", "--format", "json", "-o", out, input=b"{broken")
    assert_clean_failure(done, 1, "invalid JSON")
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]


@pytest.mark.parametrize(
    "umask, before, expected",
    [(0o022, None, 0o644), (0o077, None, 0o600), (0o002, None, 0o664), (0o022, 0o640, 0o640)],
    ids=["umask-022", "umask-077", "umask-002", "existing-file-keeps-its-mode"],
)
@pytest.mark.parametrize("option", ["-o", "--chart"])
def test_written_files_get_the_mode_of_a_shell_redirection(
    tmp_path, payload_dir, option, umask, before, expected
):
    if option == "--chart":
        pytest.importorskip("matplotlib")
        path, args = tmp_path / "chart.svg", ["inspect", payload_dir, "--chart"]
    else:
        path, args = tmp_path / "out.json", ["compress", payload_dir / "records.json", "-o"]
    if before is not None:
        path.write_bytes(b"old")
        path.chmod(before)
    done = subprocess.run(
        [*COMMAND, *map(str, args), str(path)],
        capture_output=True,
        preexec_fn=lambda: os.umask(umask),
    )
    assert done.returncode == 0, done.stderr
    assert path.read_bytes() != b"old"
    assert oct(path.stat().st_mode & 0o777) == oct(expected)


@pytest.mark.parametrize(
    "args, stdin, message",
    [
        (["compress", "{missing}"], None, "cannot read: No such file or directory"),
        (["compress", "{dir}"], None, "is a directory, not a file"),
        (["compress"], b"\x7fELF\x02\x01\x01\x00\x00", "binary input"),
        (["compress", "--format", "json"], b'{"a": ', "invalid JSON"),
        (["compress", "--encoding", "toon"], LOG, "TOON"),
        (["compress", "--store", "{dir}"], b"{}", "--store and --namespace need"),
        (["decode", "--from", "toon"], b"items[3]: 1,2", "invalid TOON"),
        (["retrieve", "0" * 64, "--store", "{dir}"], None, "quillmere: "),
        (
            ["retrieve", b'{"$qm_ref":{"hash":"' + b"0" * 64 + b'","namespace":"n\xff"}}'],
            None,
            "lone surrogate",
        ),
        (["retrieve", "0" * 64, "--namespace", b"n\xff"], None, "lone surrogate"),
        (["compress", "--prune-keep", "0.5", "--namespace", b"\xff"], b"[]", "lone surrogate"),
        (["count", "{missing}"], None, "cannot read"),
    ],
    ids=[
        "missing-file",
        "directory",
        "binary",
        "invalid-json",
        "toon-of-text",
        "store-without-pruning",
        "bad-toon",
        "unknown-hash",
        "marker-namespace-not-utf8",
        "namespace-not-utf8",
        "policy-namespace-not-utf8",
        "count-missing",
    ],
)
def test_bad_input_exits_1_with_a_message(tmp_path, args, stdin, message):
    args = [
        a.format(missing=tmp_path / "nope", dir=tmp_path) if isinstance(a, str) else a for a in args
    ]
    done = run(*args, input=stdin)
    assert_clean_failure(done, 1, "quillmere: ", message)
    assert done.stdout == b""


# --- inspect, decode, retrieve, count ------------------------------------------


def test_inspect_prints_the_report_and_writes_nothing(tmp_path):
    done = run("inspect", "--report", "json", input=js(RECORDS), cwd=tmp_path)
    assert done.returncode == 0
    report = qm.inspect(js(RECORDS), format="json")
    assert json.loads(done.stdout)["compressed_tokens"] == report.compressed_tokens
    text = run("inspect", input=js(RECORDS)).stdout.decode()
    assert text.startswith(f"json: {report.original_tokens} -> {report.compressed_tokens}")
    assert list(tmp_path.iterdir()) == []


def test_decode_reverses_toon():
    toon = run("compress", "--encoding", "toon", "--report", "none", input=js(RECORDS))
    assert toon.returncode == 0 and toon.stdout != js(RECORDS)
    done = run("decode", "--from", "toon", input=toon.stdout)
    assert done.returncode == 0 and json.loads(done.stdout) == RECORDS


def chat_with_tool_result(api):
    """A chat request whose one tool result (a JSON table) compresses."""
    users = [{"id": i, "name": f"user {i}", "active": i % 2 == 0} for i in range(30)]
    rows = json.dumps(users, separators=(",", ":"))
    if api == "openai":
        return {
            "model": "gpt-4o",
            "messages": [
                {"role": "user", "content": "list the users"},
                {
                    "role": "assistant",
                    "tool_calls": [
                        {
                            "id": "c1",
                            "type": "function",
                            "function": {"name": "users", "arguments": "{}"},
                        }
                    ],
                },
                {"role": "tool", "tool_call_id": "c1", "content": rows},
                {"role": "user", "content": "thanks"},
            ],
        }
    return {
        "model": "claude",
        "max_tokens": 100,
        "messages": [
            {"role": "user", "content": "list the users"},
            {
                "role": "assistant",
                "content": [{"type": "tool_use", "id": "t1", "name": "users", "input": {}}],
            },
            {
                "role": "user",
                "content": [{"type": "tool_result", "tool_use_id": "t1", "content": rows}],
            },
            {"role": "assistant", "content": "done"},
            {"role": "user", "content": "thanks"},
        ],
    }


@pytest.mark.parametrize(
    "payload",
    [b"hello world\n", b"status: ok\ncount: 3\n", b"items[2]: a,b\n", LOG, GIT_DIFF, b""],
    ids=["words", "reads-as-toon", "toon-table-line", "log", "diff", "empty"],
)
def test_decode_gives_back_text_that_compress_was_given(payload):
    compressed = run("compress", "--report", "none", input=payload)
    assert compressed.returncode == 0, compressed.stderr
    done = run("decode", input=compressed.stdout)
    assert done.returncode == 0, done.stderr
    assert done.stdout == payload


@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_decode_restores_the_tool_results_of_a_chat_request(api):
    request = chat_with_tool_result(api)
    compressed = run("compress", "--report", "none", input=js(request))
    assert compressed.returncode == 0, compressed.stderr
    # More than minified: the tool result itself was compressed.
    minified = json.dumps(request, separators=(",", ":")).encode()
    assert len(compressed.stdout) < len(minified) and b"__qm_" in compressed.stdout
    detected = run("decode", input=compressed.stdout)
    named = run("decode", "--from", f"{api}_json", input=compressed.stdout)
    assert detected.returncode == named.returncode == 0, detected.stderr + named.stderr
    assert detected.stdout == named.stdout
    assert json.loads(detected.stdout) == request


def test_decode_expands_json_frames():
    compressed = run("compress", "--report", "none", input=js(RECORDS))
    assert b"__qm_" in compressed.stdout
    done = run("decode", input=compressed.stdout)
    assert done.returncode == 0 and json.loads(done.stdout) == RECORDS


def test_decode_auto_is_the_library_guess():
    # The library's own rule reads any text that is not JSON as TOON.
    done = run("decode", "--from", "auto", input=b"status: ok\ncount: 3\n")
    assert done.returncode == 0 and json.loads(done.stdout) == {"status": "ok", "count": 3}


def test_pruned_items_come_back_through_retrieve(tmp_path):
    store = tmp_path / "store"
    done = run(
        "compress", "--target", "200", "--store", store, "--namespace", "cli", input=js(PRUNABLE)
    )
    assert done.returncode == 0, done.stderr
    items = json.loads(done.stdout)["items"]
    markers = [(i, item) for i, item in enumerate(items) if "$qm_ref" in item]
    assert markers
    for i, marker in markers[:3]:
        original = json.dumps(PRUNABLE["items"][i], separators=(",", ":")).encode()
        by_marker = run("retrieve", json.dumps(marker), "--store", store)
        assert by_marker.returncode == 0 and by_marker.stdout == original
        by_hash = run("retrieve", marker["$qm_ref"]["hash"], "--store", store, "--namespace", "cli")
        assert by_hash.stdout == original
        handle = "qm:%015d" % int(marker["$qm_ref"]["hash"][:12], 16)
        by_handle = run("retrieve", handle, "--store", store, "--namespace", "cli")
        assert by_handle.returncode == 0 and by_handle.stdout == original
    unknown = run("retrieve", "qm:000000000000000", "--store", store, "--namespace", "cli")
    assert unknown.returncode == 1
    assert unknown.stderr.decode().startswith(
        'quillmere: no stored original found for handle "qm:000000000000000"'
    )


@pytest.mark.parametrize("report", ["text", "none"])
def test_pruning_that_cannot_file_its_items_warns_on_stderr(tmp_path, report):
    (tmp_path / "file").write_text("x")
    store = tmp_path / "file" / "store"  # below a regular file: never writable
    args = ["--prune-keep", "0.3", "--store", store, "--report", report]
    done = run("compress", *args, input=js(PRUNABLE))
    assert done.returncode == 0, done.stderr
    assert b"$qm_ref" not in done.stdout
    lines = done.stderr.decode().splitlines()
    [warning] = [line for line in lines if line.startswith("quillmere: warning: ")]
    assert "json_prune kept every item" in warning and "Not a directory" in warning
    # The JSON report carries it instead, and stderr stays one JSON document.
    done = run(
        "compress", "--prune-keep", "0.3", "--store", store, "--report", "json", input=js(PRUNABLE)
    )
    codes = [w["code"] for w in json.loads(done.stderr)["warnings"]]
    assert "retrieval_store_unavailable" in codes


@pytest.mark.parametrize("namespace", ["a/b", ".."])
def test_a_namespace_that_cannot_be_filed_exits_1(tmp_path, namespace):
    done = run(
        "compress",
        "--prune-keep",
        "0.3",
        "--store",
        tmp_path / "s",
        "--namespace",
        namespace,
        input=js(PRUNABLE),
    )
    assert_clean_failure(done, 1, "quillmere: ", "invalid retrieval namespace")
    assert done.stdout == b""


def test_count_stdin_and_files(tmp_path):
    texts = {"a.txt": "hello world", "b.md": "<|endoftext|> Grüße " * 20}
    for name, text in texts.items():
        (tmp_path / name).write_text(text)
    assert run("count", input=b"hello world").stdout == b"2\n"
    assert run("count", "-", input=b"hello world").stdout == b"2\n"
    # One file is named, as wc names it.
    one = run("count", "a.txt", cwd=tmp_path)
    assert one.returncode == 0
    assert one.stdout == f"{qm.count_tokens(texts['a.txt'])} a.txt\n".encode()
    done = run("count", "a.txt", "b.md", cwd=tmp_path)
    lines = done.stdout.decode().splitlines()
    counts = [qm.count_tokens(t) for t in texts.values()]
    assert [line.split() for line in lines] == [
        [str(counts[0]), "a.txt"],
        [str(counts[1]), "b.md"],
        [str(sum(counts)), "total"],
    ]


# --- batch mode ---------------------------------------------------------------


@pytest.fixture
def payload_dir(tmp_path):
    root = tmp_path / "payloads"
    (root / "chat").mkdir(parents=True)
    (root / "chat" / "openai.json").write_bytes(js(OPENAI))
    (root / "chat" / "anthropic.json").write_bytes(js(ANTHROPIC))
    (root / "records.json").write_bytes(js(RECORDS))
    (root / "change.diff").write_bytes(GIT_DIFF)
    (root / "worker.log").write_bytes(LOG)
    # A file name that is not UTF-8.
    with open(os.path.join(os.fsencode(root), b"caf\xe9.log"), "wb") as f:
        f.write(LOG)
    return root


def expected_kinds(root):
    kinds = {}
    for path in sorted(Path(root).rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            report = qm.inspect(data, format="detect")
            fmt = report.format
            entry = kinds.setdefault(fmt, [0, 0, 0])
            entry[0] += 1
            entry[1] += report.original_tokens
            entry[2] += report.compressed_tokens
    return kinds


def test_batch_sums_up_per_kind(payload_dir):
    done = run("inspect", payload_dir, "--report", "json")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    got = {
        kind: [v["files"], v["tokens_before"], v["tokens_after"]]
        for kind, v in summary["kinds"].items()
    }
    assert got == expected_kinds(payload_dir)
    assert summary["total"]["files"] == 6 and summary["failed"] == []
    assert not summary["interrupted"]


def test_batch_table_and_no_progress_bar_when_piped(payload_dir):
    done = run("inspect", payload_dir)
    assert done.returncode == 0
    table = done.stdout.decode()
    for heading in ("kind", "files", "tokens before", "tokens after", "savings"):
        assert heading in table
    rows = {line.split()[1] for line in table.splitlines() if line.startswith("│")}
    assert {"openai_json", "anthropic_json", "json", "git_diff", "command_output", "all"} <= rows
    # Nothing but the (empty) list of failures on stderr: no bar, no escapes.
    assert done.stderr == b""


def test_progress_bar_on_a_terminal(payload_dir):
    # stderr is a pseudo-terminal: the bar is drawn there, the table still
    # goes to stdout. A thread drains the terminal so that the command never
    # waits on it.
    main, secondary = pty.openpty()
    drawn = []

    def drain():
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the terminal's other side is closed
                return
            if not chunk:
                return
            drawn.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        done = subprocess.run(
            [*COMMAND, "inspect", payload_dir],
            stdout=subprocess.PIPE,
            stderr=secondary,
            timeout=120,
        )
    finally:
        os.close(secondary)
        reader.join(timeout=60)
        os.close(main)
    assert done.returncode == 0
    assert b"\x1b[" in b"".join(drawn) and b"6/6" in b"".join(drawn)
    assert b"tokens before" in done.stdout and b"\x1b[" not in done.stdout


def test_batch_reports_bad_payloads_and_goes_on(payload_dir):
    (payload_dir / "blob.bin").write_bytes(b"\x00\x01\x02")
    done = run("inspect", payload_dir, "--report", "json")
    assert_clean_failure(done, 1, "blob.bin: binary input")
    summary = json.loads(done.stdout)
    assert summary["total"]["files"] == 6
    assert [f["payload"].endswith("blob.bin") for f in summary["failed"]] == [True]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: p.symlink_to(p.parent / "gone.json"), "broken symbolic link (to "),
        (lambda p: os.mkfifo(p), "not a regular file"),
    ],
    ids=["dangling-symlink", "fifo"],
)
def test_batch_reports_what_is_no_payload(payload_dir, make, message):
    odd = payload_dir / "chat" / "odd.json"
    make(odd)
    done = run("inspect", payload_dir, "--report", "json", timeout=60)
    assert_clean_failure(done, 1, f"{odd}: {message}")
    summary = json.loads(done.stdout)
    assert summary["total"]["files"] == 6
    assert [f["payload"] for f in summary["failed"]] == [str(odd)]


@pytest.mark.parametrize("many", [False, True], ids=["one-payload", "batch"])
def test_inspect_report_none_prints_nothing(payload_dir, many):
    target = payload_dir if many else payload_dir / "records.json"
    done = run("inspect", target, "--report", "none")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"" and done.stderr == b""
    (payload_dir / "blob.bin").write_bytes(b"\x00")
    failed = run("inspect", payload_dir if many else payload_dir / "blob.bin", "--report", "none")
    assert_clean_failure(failed, 1, "blob.bin: binary input")
    assert failed.stdout == b""


def test_batch_of_files_and_jsonl(tmp_path):
    lines = [json.dumps(OPENAI), json.dumps(RECORDS), "", "not json", json.dumps([1, 2])]
    jsonl = tmp_path / "requests.jsonl"
    jsonl.write_text("\n".join(lines) + "\n")
    log = tmp_path / "a.log"
    log.write_bytes(LOG)
    done = run("inspect", log, "--jsonl", jsonl, "--report", "json")
    assert_clean_failure(done, 1, "requests.jsonl:4: not a JSON document")
    summary = json.loads(done.stdout)
    assert {k: v["files"] for k, v in summary["kinds"].items()} == {
        "command_output": 1,
        "openai_json": 1,
        "json": 2,
    }


@pytest.mark.parametrize("suffix, magic", [(".svg", b"<?xml"), (".png", b"\x89PNG")])
def test_batch_chart(payload_dir, tmp_path, suffix, magic):
    pytest.importorskip("matplotlib")
    chart = tmp_path / ("savings" + suffix)
    done = run("inspect", payload_dir, "--chart", chart)
    assert done.returncode == 0, done.stderr
    assert chart.read_bytes().startswith(magic)
    if suffix == ".svg":
        svg = chart.read_text()
        for kind in expected_kinds(payload_dir):
            assert f">{kind}</text>" in svg


def test_chart_refused_before_any_work(payload_dir, tmp_path):
    chart = tmp_path / "savings.pdf"
    done = run("inspect", payload_dir, "--chart", chart)
    assert_clean_failure(done, 1, "must end in .svg or .png")
    assert done.stdout == b"" and not chart.exists()


# --- closed stdout and Ctrl-C -------------------------------------------------


@pytest.mark.parametrize(
    "args", [["compress"], ["decode", "--from", "text"], ["count", "-", "-"]], ids=str
)
def test_closed_stdout_is_a_clean_failure(args):
    # The reader goes away before anything is read: every write hits a broken pipe.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(
            [*COMMAND, *args], input=LOG * 50, stdout=write_end, stderr=subprocess.PIPE
        )
    finally:
        os.close(write_end)
    assert_clean_failure(done, 1, "standard output was closed")


def test_a_reader_that_stops_early_is_reported_whatever_the_output_size(tmp_path):
    # Several megabytes that nothing compresses: far more than a pipe holds,
    # so head is gone before the output is written. A large write once came
    # back short without an error, and the command exited 0.
    path = tmp_path / "big.txt"
    path.write_bytes(os.urandom(3_000_000).hex().encode())
    pipeline = subprocess.run(
        f"{SHELL_COMMAND} compress --format plain_text --preset conservative '{path}' "
        "| head -c 10 > /dev/null; echo ${PIPESTATUS[0]} >&2",
        shell=True,
        executable="/bin/bash",
        capture_output=True,
    )
    err = pipeline.stderr.decode()
    assert "Traceback" not in err, err
    assert int(err.strip().splitlines()[-1]) == 1, err
    assert "standard output was closed before everything was written" in err


def run_with_stdout_closed(*args, cwd=None):
    """The command started with descriptor 1 closed, as `>&-` does."""
    return subprocess.run(
        ["/bin/bash", "-c", '"$@" >&-', "-", *COMMAND, *map(str, args)],
        stdin=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        cwd=cwd,
    )


@pytest.mark.parametrize(
    "args",
    [
        ["count", "{file}"],
        ["compress", "{file}"],
        ["inspect", "{file}"],
        ["decode", "--from", "text", "{file}"],
        ["count", "{file}", "{file}"],
    ],
    ids=["count", "compress", "inspect", "decode", "count-many"],
)
def test_a_closed_stdout_is_a_clean_failure(tmp_path, args):
    path = tmp_path / "in.json"
    path.write_bytes(js(RECORDS))
    done = run_with_stdout_closed(*[a.format(file=path) for a in args])
    assert_clean_failure(done, 1, "standard output was closed")


def test_a_closed_stdout_is_no_matter_when_nothing_goes_there(tmp_path):
    source, out = tmp_path / "in.json", tmp_path / "out.json"
    source.write_bytes(js(RECORDS))
    done = run_with_stdout_closed("compress", source, "-o", out, "--report", "none")
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == qm.compress(js(RECORDS), format="json").payload


def test_a_store_that_cannot_be_reached_is_a_clean_failure():
    port = closed_port()
    done = run("retrieve", "0" * 64, "--store", f"redis://127.0.0.1:{port}/0")
    assert_clean_failure(done, 1, f"quillmere: cannot reach Redis store at 127.0.0.1:{port}")
    assert done.stdout == b""


def test_ctrl_c_stops_a_batch_and_prints_what_it_finished(tmp_path, sigint_raises):
    # The walk blocks on a FIFO after two payloads; Ctrl-C arrives there.
    first, second = tmp_path / "a.json", tmp_path / "b.log"
    first.write_bytes(js(RECORDS))
    second.write_bytes(LOG)
    fifo = tmp_path / "c.fifo"
    os.mkfifo(fifo)
    process = subprocess.Popen(
        [*COMMAND, "inspect", first, second, fifo, "--report", "json"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    opened = threading.Event()

    def hold_fifo():
        with open(fifo, "wb"):  # returns once the command opened it to read
            opened.set()
            process.wait(timeout=60)

    holder = threading.Thread(target=hold_fifo)
    holder.start()
    assert opened.wait(timeout=60)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    holder.join()
    assert process.returncode == 130, err
    assert b"Traceback" not in err and b"interrupted after 2 of 3 payloads" in err
    summary = json.loads(out)
    assert summary["interrupted"] and summary["finished"] == 2
    assert {k: v["files"] for k, v in summary["kinds"].items()} == {"json": 1, "command_output": 1}


# --- integrations -------------------------------------------------------------


@pytest.mark.parametrize(
    "command, module", [("proxy", "quillmere.proxy"), ("mcp", "quillmere.mcp_server")]
)
def test_integrations_say_what_to_install(command, module):
    try:
        __import__(module)
    except ImportError:
        pass
    else:
        pytest.skip(f"{module} is installed")
    done = run(command, "--help")
    assert_clean_failure(done, 1, "install quillmere[proxy]")
