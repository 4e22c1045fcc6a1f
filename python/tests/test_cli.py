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
from quillmere.cli.detect import BinaryInput, detect_format

SCRIPT = Path(sys.executable).parent / "quillmere"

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
        [str(SCRIPT), *map(str, args)],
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
    assert detect_format(data) == kind


def test_detection_refuses_binary():
    with pytest.raises(BinaryInput):
        detect_format(b"PK\x03\x04\x00\x00binary")


# --- help, usage, exit codes --------------------------------------------------


@pytest.mark.parametrize("command", ["compress", "inspect", "decode", "retrieve", "count"])
def test_every_command_has_help_with_an_example(command):
    done = run(command, "--help")
    assert done.returncode == 0
    assert b"example:" in done.stdout and b"quillmere " + command.encode() in done.stdout


def test_version():
    done = run("--version")
    assert done.returncode == 0 and done.stdout.decode().startswith("quillmere 1.")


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
        "count-missing",
    ],
)
def test_bad_input_exits_1_with_a_message(tmp_path, args, stdin, message):
    args = [a.format(missing=tmp_path / "nope", dir=tmp_path) for a in args]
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


def test_count_stdin_and_files(tmp_path):
    texts = {"a.txt": "hello world", "b.md": "<|endoftext|> Grüße " * 20}
    for name, text in texts.items():
        (tmp_path / name).write_text(text)
    assert run("count", input=b"hello world").stdout == b"2\n"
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
            fmt = detect_format(data)
            report = qm.inspect(data, format=fmt)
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
            [str(SCRIPT), "inspect", payload_dir],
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
            [str(SCRIPT), *args], input=LOG * 50, stdout=write_end, stderr=subprocess.PIPE
        )
    finally:
        os.close(write_end)
    assert_clean_failure(done, 1, "standard output was closed")


def test_a_reader_that_stops_early(tmp_path):
    path = tmp_path / "big.log"
    path.write_bytes(LOG * 200)
    pipeline = subprocess.run(
        f"'{SCRIPT}' compress --format plain_text '{path}' | head -c 100 > /dev/null; "
        "echo ${PIPESTATUS[0]} >&2",
        shell=True,
        executable="/bin/bash",
        capture_output=True,
    )
    err = pipeline.stderr.decode()
    status = int(err.strip().splitlines()[-1])
    # The whole payload may fit into the pipe before head exits; if it did not,
    # the failure is reported cleanly.
    assert "Traceback" not in err
    assert status == 0 or (status == 1 and "standard output was closed" in err), err


def test_ctrl_c_stops_a_batch_and_prints_what_it_finished(tmp_path, sigint_raises):
    # The walk blocks on a FIFO after two payloads; Ctrl-C arrives there.
    first, second = tmp_path / "a.json", tmp_path / "b.log"
    first.write_bytes(js(RECORDS))
    second.write_bytes(LOG)
    fifo = tmp_path / "c.fifo"
    os.mkfifo(fifo)
    process = subprocess.Popen(
        [str(SCRIPT), "inspect", first, second, fifo, "--report", "json"],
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
