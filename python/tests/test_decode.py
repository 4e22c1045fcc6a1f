"""decode: TOON output and frames back to plain data, and its argument rules."""

import json

import pytest

import quillmere as qm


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
