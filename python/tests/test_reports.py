"""CompressionResult and CompressionReport: what each property gives, which
ones return the same object on every read, and how raw mirrors the core's
report tree."""

import pytest

import quillmere as qm
from conftest import SPACED_JSON

REPORT_KEYS = [
    "schema_version",
    "original_tokens",
    "compressed_tokens",
    "saved_tokens",
    "savings_ratio",
    "savings_pct",
    "estimator",
    "status",
    "preset",
    "format",
    "output_encoding",
    "task_scope",
    "request_id",
    "pipeline",
    "quality",
    "budget",
    "encoding",
    "pruning",
    "cache",
    "retrieval",
    "output_savings",
    "bypass",
    "command",
    "ledger",
    "transforms",
    "warnings",
]


@pytest.fixture(scope="module")
def result():
    return qm.compress(SPACED_JSON, format="json")


def test_result_payload_and_text(result):
    assert type(result.payload) is bytes
    assert 0 < len(result.payload) < len(SPACED_JSON)
    assert result.payload is result.payload
    assert result.report is result.report
    assert result.text == result.payload.decode("utf-8")
    assert result.text is not result.text


def test_saved_pct_is_a_method(result):
    assert callable(result.saved_pct)
    assert result.saved_pct() == result.report.savings_pct
    assert qm.CompressionResult.saved_pct.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        result.saved_pct(1)


def test_promoted_fields_match_raw(result):
    report = result.report
    raw = report.raw
    assert list(raw) == REPORT_KEYS
    for key in [
        "schema_version",
        "original_tokens",
        "compressed_tokens",
        "saved_tokens",
        "savings_ratio",
        "savings_pct",
        "preset",
        "format",
        "task_scope",
    ]:
        assert getattr(report, key) == raw[key], key
    assert report.schema_version == "2.0"
    assert report.format == "json" and report.preset == "balanced"
    assert report.saved_tokens == report.original_tokens - report.compressed_tokens > 0
    assert report.savings_pct == report.savings_ratio * 100
    assert report.warnings == [w["message"] for w in raw["warnings"]]
    estimator = report.estimator
    assert (estimator.backend, estimator.model, estimator.is_exact) == (
        raw["estimator"]["backend"],
        raw["estimator"]["model"],
        raw["estimator"]["is_exact"],
    )
    assert type(estimator.is_exact) is bool


def test_identity_of_each_read(result):
    report = result.report
    assert report.raw is report.raw
    assert report.estimator is report.estimator
    assert report.status is report.status is qm.Status.COMPRESSED
    assert report.warnings == report.warnings
    assert report.warnings is not report.warnings


def test_raw_mutation_is_seen_by_raw_only():
    report = qm.inspect(SPACED_JSON, format="json")
    before = report.compressed_tokens
    report.raw["compressed_tokens"] = -1
    report.raw["extra"] = True
    assert report.raw["compressed_tokens"] == -1 and report.raw["extra"] is True
    assert report.compressed_tokens == before
    report.warnings.clear()
    assert report.warnings


def test_passthrough_status_is_the_cached_member():
    report = qm.inspect(b"nothing to do here")
    assert report.status is qm.Status.PASSTHROUGH
    assert report.raw["status"] == "passthrough"


def test_raw_types_follow_the_number_kinds():
    report = qm.inspect(b"[1, 2]", format="json", target_tokens=2**64 - 1)
    assert report.raw["budget"]["target_tokens"] == 2**64 - 1
    assert type(report.raw["savings_ratio"]) is float
    assert type(report.raw["original_tokens"]) is int
    assert report.raw["request_id"] is None
    assert all(type(t) is dict for t in report.raw["transforms"])


def test_inspect_returns_the_report_of_compress():
    a = qm.inspect(SPACED_JSON, format="json").raw
    b = qm.compress(SPACED_JSON, format="json").report.raw
    assert a == b


def test_str_and_bytes_payloads_give_identical_results():
    text = '{"name": "Zoë",  "tags": ["a", "b"]}'
    a = qm.compress(text, format="json")
    b = qm.compress(text.encode(), format="json")
    assert a.payload == b.payload and a.report.raw == b.report.raw


def test_text_decodes_like_python(result):
    # The core writes UTF-8 output; text must agree with Python's decoder on
    # every output, including payloads whose input was not UTF-8.
    for payload in [b"\xff", b"ok \xe2\x82", "naïve ✓".encode()]:
        out = qm.compress(payload)
        try:
            expected = out.payload.decode("utf-8")
        except UnicodeDecodeError as error:
            with pytest.raises(UnicodeDecodeError) as info:
                _ = out.text
            assert (info.value.start, info.value.end) == (error.start, error.end)
            assert info.value.object == out.payload
        else:
            assert out.text == expected


def test_report_cycles_through_raw_are_collected():
    import gc
    import weakref

    class Marker:
        pass

    result = qm.compress(SPACED_JSON, format="json")
    marker = Marker()
    result.report.raw["cycle"] = [result, marker]
    alive = weakref.ref(marker)
    del result, marker
    gc.collect()
    assert alive() is None
