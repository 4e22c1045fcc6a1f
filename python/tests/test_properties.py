"""Properties over generated payloads: every payload form converts to the
same bytes, and the report tree arrives as plain JSON-compatible objects."""

import json
import math
import threading

from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere as qm

FORMATS = ["auto", "json", "plain_text", "command_output", "git_diff", "openai_json"]


@settings(max_examples=150, deadline=None)
@given(st.binary(max_size=300), st.sampled_from(FORMATS))
def test_payload_forms_agree(data, fmt):
    outcomes = []
    for arg in (data, bytearray(data), list(data), memoryview(data)):
        try:
            result = qm.compress(arg, format=fmt)
        except qm.InvalidInputError as error:
            outcomes.append(("error", error.args))
        else:
            outcomes.append((result.payload, result.report.raw))
    assert all(o == outcomes[0] for o in outcomes)


@settings(max_examples=100, deadline=None)
@given(st.text(max_size=200))
def test_str_payload_is_its_utf8(text):
    try:
        encoded = text.encode("utf-8")
    except UnicodeEncodeError:
        return  # lone surrogates: covered by the conversion tests
    a, b = qm.compress(text), qm.compress(encoded)
    assert a.payload == b.payload and a.report.raw == b.report.raw
    assert a.text == a.payload.decode("utf-8")


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=20),
    lambda children: (
        st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=8), children, max_size=5)
    ),
    max_leaves=30,
)


@settings(max_examples=150, deadline=None)
@given(json_values)
def test_raw_is_plain_json_data(value):
    report = qm.inspect(json.dumps(value).encode(), format="json")
    raw = report.raw

    def plain(v):
        if isinstance(v, dict):
            return type(v) is dict and all(type(k) is str and plain(x) for k, x in v.items())
        if isinstance(v, list):
            return type(v) is list and all(plain(x) for x in v)
        if type(v) is float:
            return math.isfinite(v)
        return v is None or type(v) in (bool, int, str)

    assert plain(raw)
    assert json.loads(json.dumps(raw)) == raw
    assert raw["original_tokens"] >= 0 and raw["compressed_tokens"] >= 0


def test_calls_from_several_threads():
    payload = json.dumps([{"k": i} for i in range(50)], indent=1).encode()
    expected = qm.compress(payload, format="json").payload
    failures = []

    def work():
        for _ in range(200):
            if qm.compress(payload, format="json").payload != expected:
                failures.append("mismatch")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


odd_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats()
    | st.text(max_size=12)
    | st.binary(max_size=12)
    | st.sampled_from(
        [
            qm.InputFormat.JSON,
            qm.Preset.AGGRESSIVE,
            qm.Encoding.TOON,
            qm.Status.PASSTHROUGH,
            "json",
            "toon",
            "aggressive",
            "plain_text",
            "TOON",
            object(),
            2**64,
            -1,
        ]
    ),
    lambda children: (
        st.lists(children, max_size=4)
        | st.tuples(children, children)
        | st.dictionaries(st.text(max_size=4), children, max_size=3)
    ),
    max_leaves=8,
)
EXPECTED_ERRORS = (TypeError, OverflowError, ValueError, qm.QuillmereError)
PARAMS = ["format", "preset", "target_tokens", "require_target", "encoding", "pruning"]


@settings(max_examples=300, deadline=None)
@given(odd_values, st.dictionaries(st.sampled_from(PARAMS), odd_values, max_size=4), st.booleans())
def test_any_arguments_give_a_result_or_an_ordinary_error(payload, kwargs, inspect):
    function = qm.inspect if inspect else qm.compress
    try:
        outcome = function(payload, **kwargs)
    except EXPECTED_ERRORS as error:
        assert isinstance(str(error), str)
    else:
        report = outcome if inspect else outcome.report
        assert type(report) is qm.CompressionReport


@settings(max_examples=200, deadline=None)
@given(st.lists(odd_values, max_size=5))
def test_any_policy_arguments_give_a_policy_or_an_ordinary_error(args):
    try:
        policy = qm.PruningPolicy(*args[:4])
    except EXPECTED_ERRORS:
        return
    assert policy.keep_ratio is None or 0 < policy.keep_ratio <= 1
    assert all(type(p) is str for p in policy.preserve_paths)


@settings(max_examples=200, deadline=None)
@given(odd_values, st.one_of(st.none(), odd_values))
def test_any_reference_gives_bytes_or_an_ordinary_error(reference, namespace):
    try:
        data = qm.retrieve(
            reference, retrieval_store="/nonexistent-quillmere-root", namespace=namespace
        )
    except EXPECTED_ERRORS:
        return
    assert type(data) is bytes
