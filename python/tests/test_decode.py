"""decode: TOON output and frames back to plain data, and its argument rules."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere as qm
from conftest import json_texts, members


def test_decode_signature():
    assert qm.decode.__doc__ is None
    assert qm.decode.__text_signature__ == '(payload, *, from_format="auto", max_output=None)'


ROWS = json.dumps([{"id": i, "name": f"row {i}", "ok": i % 2 == 0} for i in range(12)]).encode()


@pytest.mark.parametrize("from_format", ["auto", "toon", "TOON", "Auto"])
def test_decode_toon_output(from_format):
    toon = qm.compress(ROWS, format="json", encoding="toon").payload
    assert json.loads(qm.decode(toon, from_format=from_format)) == json.loads(ROWS)


def test_decode_str_and_bytes_alike():
    toon = qm.compress(ROWS, format="json", encoding="toon").payload
    assert qm.decode(toon.decode()) == qm.decode(toon) == qm.decode(list(toon))


def test_decode_plain_text_is_unchanged():
    assert qm.decode(b"just words\n", from_format="text") == b"just words\n"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"from_format": "YAML"}, qm.ConfigError, "unknown decode format: yaml"),
        ({"from_format": " json"}, qm.ConfigError, "unknown decode format:  json"),
        ({"from_format": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"from_format": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_decode_format_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        qm.decode(b"[]", **kwargs)
    assert str(info.value) == message
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'from_format'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qm.decode(), "decode() missing 1 required positional argument: 'payload'"),
        (lambda: qm.decode(b"", "json"), "decode() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_decode_refuses_bad_utf8_in_auto():
    with pytest.raises(qm.InvalidInputError, match="^encoded input is not valid UTF-8: "):
        qm.decode(b"\xff")


# Documents that TOON cannot give back as written: a repeated key keeps one
# value, and these numbers read back spelled otherwise (-0.0 as 0, 1.0 as 1).
REPEATED = b'{"id":0,"a":1,"a":2}'
RESPELLED = {
    "negative_zero": b'{"id":0,"v":-0.0}',
    "whole_double": b'{"id":0,"v":1.0}',
    "plus_exponent": b'{"id":0,"v":1e+2}',
    "trailing_zero": b'{"id":0,"v":2.50}',
    "capital_exponent": b'{"id":0,"v":1E-5}',
}
NOT_FOR_TOON = [pytest.param(REPEATED, "repeats a key", id="repeated_key")] + [
    pytest.param(payload, "write a number", id=name) for name, payload in RESPELLED.items()
]


@pytest.mark.parametrize("encoding", ["toon", "auto"])
@pytest.mark.parametrize("payload, reason", NOT_FOR_TOON)
def test_toon_output_declines_what_it_cannot_give_back(payload, reason, encoding):
    out = qm.compress(payload, format="json", encoding=encoding)
    assert out.payload == payload
    raw = out.report.raw
    assert raw["output_encoding"] == "json"
    assert raw["encoding"] is None
    skipped = [w for w in raw["warnings"] if w["code"] == "output_encoding_skipped"]
    assert len(skipped) == 1
    assert skipped[0]["severity"] == ("warn" if encoding == "toon" else "info")
    assert skipped[0]["message"].startswith("TOON output encoding was skipped: ")
    assert reason in skipped[0]["message"]
    for from_format in ("auto", "json", "toon"):
        assert qm.decode(out.payload, from_format=from_format) == payload


@pytest.mark.parametrize("from_format", ["auto", "json"])
@pytest.mark.parametrize(
    "payload, expected",
    [
        (b'{"id": 0, "a": 1, "a": 2}', b'{"id":0,"a":1,"a":2}'),
        (b'[ {"k": -0.0, "k": 1E2}, 2.50 ]', b'[{"k":-0.0,"k":1E2},2.50]'),
        (b'{"s": "\\u0041", "n": "__qm_cols__"}', b'{"s":"\\u0041","n":"__qm_cols__"}'),
        (
            b'{"a":1,"a":2,"t":{"__qm_cols__":["x"],"__qm_rows__":[[1]]}}',
            b'{"a":1,"a":2,"t":{"__qm_cols__":["x"],"__qm_rows__":[[1]]}}',
        ),
    ],
    ids=["repeated_key", "spellings", "escapes_and_a_frame_key", "repeated_key_and_frame_shape"],
)
def test_decode_of_json_without_frames_keeps_it_as_written(payload, expected, from_format):
    assert qm.decode(payload, from_format=from_format) == expected


@settings(max_examples=150, deadline=None)
@given(json_texts, st.sampled_from(["json", "toon", "auto"]),
       st.sampled_from(["conservative", "balanced", "aggressive"]))
def test_decode_of_compress_keeps_members_and_spellings(text, encoding, preset):
    out = qm.compress(text, format="json", encoding=encoding, preset=preset)
    assert members(qm.decode(out.payload)) == members(text)
