"""The conversion of each argument of compress and inspect: the payload
union, the enumeration-or-name unions, target_tokens and require_target, and
arguments built to misbehave."""

import array
import collections.abc
import os

import pytest

import quillmere as qm

TEXT = "héllo wörld ✓"


def payload_of(arg):
    return qm.compress(arg).payload


@pytest.mark.parametrize(
    "arg",
    [
        TEXT.encode(),
        bytearray(TEXT.encode()),
        TEXT,
        list(TEXT.encode()),
        tuple(TEXT.encode()),
        array.array("B", TEXT.encode()),
        memoryview(TEXT.encode()),
        type("MyBytes", (bytes,), {})(TEXT.encode()),
        type("MyStr", (str,), {})(TEXT),
        type("MyList", (list,), {})(TEXT.encode()),
    ],
    ids=lambda a: type(a).__name__,
)
def test_every_payload_form_gives_the_same_result(arg):
    assert payload_of(arg) == payload_of(TEXT.encode())
    assert qm.decode(arg) == qm.decode(TEXT.encode())


def test_a_registered_sequence_is_taken_as_bytes():
    class Bytesish(collections.abc.Sequence):
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return b"abc"[i]

    assert payload_of(Bytesish()) == b"abc"


def test_items_that_are_index_objects_are_bytes():
    class Byte:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    assert payload_of([Byte(104), Byte(105)]) == b"hi"


UNION_HEAD = "failed to extract enum PayloadArg ('Bytes | Str')"


@pytest.mark.parametrize(
    "arg, bytes_cause, str_cause",
    [
        (
            ("a", "b"),
            "TypeError: 'str' object cannot be interpreted as an integer",
            "TypeError: 'tuple' object is not an instance of 'str'",
        ),
        (
            [1, 256],
            "OverflowError: out of range integral type conversion attempted",
            "TypeError: 'list' object is not an instance of 'str'",
        ),
        (
            [-1],
            "OverflowError: out of range integral type conversion attempted",
            "TypeError: 'list' object is not an instance of 'str'",
        ),
        (
            [10**30],
            "OverflowError: Python int too large to convert to C long",
            "TypeError: 'list' object is not an instance of 'str'",
        ),
        (
            12,
            "TypeError: 'int' object is not an instance of 'Sequence'",
            "TypeError: 'int' object is not an instance of 'str'",
        ),
        (
            None,
            "TypeError: 'None' is not an instance of 'Sequence'",
            "TypeError: 'None' is not an instance of 'str'",
        ),
        (
            {1: 2},
            "TypeError: 'dict' object is not an instance of 'Sequence'",
            "TypeError: 'dict' object is not an instance of 'str'",
        ),
    ],
)
def test_payload_union_message(arg, bytes_cause, str_cause):
    with pytest.raises(TypeError) as info:
        qm.compress(arg)
    assert str(info.value) == (
        f"{UNION_HEAD}\n"
        f"- variant Bytes (Bytes): TypeError: failed to extract field PayloadArg::Bytes.0, "
        f"caused by {bytes_cause}\n"
        f"- variant Str (Str): TypeError: failed to extract field PayloadArg::Str.0, "
        f"caused by {str_cause}"
    )
    assert info.value.__notes__ == ["while processing 'payload'"]


LONE = "\ud800"


@pytest.mark.parametrize(
    "call, cls, note",
    [
        (lambda: qm.compress(LONE), qm.InvalidInputError, "payload"),
        (lambda: qm.inspect("ok" + LONE), qm.InvalidInputError, "payload"),
        (lambda: qm.decode(LONE), qm.InvalidInputError, "payload"),
        (lambda: qm.count_tokens(LONE), qm.InvalidInputError, "text"),
        (lambda: qm.count_tokens_batch(["fine", LONE]), qm.InvalidInputError, "text"),
        (lambda: qm.retrieve(LONE), qm.InvalidInputError, None),
        (
            lambda: qm.retrieve({"$qm_ref": {"hash": "0" * 64, "namespace": LONE}}),
            qm.InvalidInputError,
            None,
        ),
        (lambda: qm.retrieve("0" * 64, namespace=LONE), qm.ConfigError, "namespace"),
        (lambda: qm.retrieve("0" * 64, retrieval_store=LONE), qm.ConfigError, "retrieval_store"),
        (
            lambda: qm.PruningPolicy(keep_ratio=0.5, retrieval_namespace="\udc00"),
            qm.ConfigError,
            "retrieval_namespace",
        ),
        (lambda: qm.PruningPolicy(preserve_paths=["a", LONE]), qm.ConfigError, "preserve_paths"),
        (lambda: qm.PruningPolicy(retrieval_store=LONE), qm.ConfigError, "retrieval_store"),
        (lambda: qm.compress(b"{}", format=LONE), qm.ConfigError, "format"),
        (lambda: qm.compress(b"{}", enable=[LONE]), qm.ConfigError, "enable"),
        (lambda: qm.decode(b"{}", from_format=LONE), qm.ConfigError, "from_format"),
    ],
    ids=[
        "compress-payload",
        "inspect-payload",
        "decode-payload",
        "count-text",
        "count-batch-text",
        "retrieve-reference",
        "retrieve-marker-dict",
        "retrieve-namespace",
        "retrieve-store",
        "policy-namespace",
        "policy-paths",
        "policy-store",
        "format",
        "enable",
        "from-format",
    ],
)
def test_a_str_without_utf8_form_is_the_modules_error(call, cls, note):
    # Payloads are input, names and paths settings; the encoder's error stays
    # reachable as the cause.
    with pytest.raises(qm.QuillmereError) as info:
        call()
    assert type(info.value) is cls
    assert "lone surrogate" in str(info.value) and "U+D" in str(info.value)
    assert isinstance(info.value.__cause__, UnicodeEncodeError)
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_an_escaped_file_name_byte_is_a_usable_store_path(tmp_path):
    # os.fsdecode gives undecodable bytes back as surrogates: they name the
    # same directory again.
    root = os.fsdecode(os.fsencode(str(tmp_path)) + b"/st\xffore")
    with pytest.raises(qm.RetrievalError):
        qm.retrieve("0" * 64, retrieval_store=root)


class Hostile:
    """Sequences and numbers that misbehave in the ways callers can build."""

    class RaisingIter(list):
        def __iter__(self):
            yield 1
            raise ValueError("iteration broke")

    class RaisingIndex:
        def __index__(self):
            raise ZeroDivisionError("index broke")

    class WrongIndex:
        def __index__(self):
            return "seven"

    class Growing(list):
        def __iter__(self):
            for i, item in enumerate(list.__iter__(self)):
                if i < 50:
                    self.append(item)
                yield item


@pytest.mark.parametrize(
    "arg, cause, fragment",
    [
        (Hostile.RaisingIter([1, 2]), ValueError, "ValueError: iteration broke"),
        ([Hostile.RaisingIndex()], ZeroDivisionError, "ZeroDivisionError: index broke"),
        ([Hostile.WrongIndex()], TypeError, "TypeError: __index__ returned non-int (type str)"),
    ],
)
def test_misbehaving_payload_sequences_fail_cleanly(arg, cause, fragment):
    # What the caller's own code raised is the union error's cause.
    with pytest.raises(TypeError) as info:
        qm.compress(arg)
    assert fragment in str(info.value)
    assert type(info.value.__cause__) is cause
    assert fragment.endswith(str(info.value.__cause__))


def test_a_sequence_growing_while_iterated_is_read_as_iterated():
    grown = Hostile.Growing([65, 66])
    assert payload_of(grown) == b"AB" * 26  # its own iterator yields 52 items


def test_a_list_mutated_by_an_item_conversion():
    victim = [0] * 4

    class Shrinker:
        def __index__(self):
            victim.clear()
            return 70

    victim[:] = [Shrinker(), 71, 72, 73]
    assert payload_of(victim) == b"F"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (2**64, OverflowError, "int too big to convert"),
        (10**100, OverflowError, "int too big to convert"),
        ("5", TypeError, "'str' object cannot be interpreted as an integer"),
        (5.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (Hostile.RaisingIndex(), ZeroDivisionError, "index broke"),
        (Hostile.WrongIndex(), TypeError, "__index__ returned non-int (type str)"),
    ],
)
def test_target_tokens_errors_keep_cpython_messages(value, error, message):
    with pytest.raises(error) as info:
        qm.inspect(b"{}", target_tokens=value)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'target_tokens'"]


class Seven:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "value, expected", [(0, 0), (True, 1), (Seven(), 7), (2**64 - 1, 2**64 - 1)]
)
def test_target_tokens_accepts_integers(value, expected):
    report = qm.inspect(b"[1, 2]", format="json", target_tokens=value)
    assert report.raw["budget"]["target_tokens"] == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (1, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
        ("yes", "'str' object is not an instance of 'bool'"),
    ],
)
def test_require_target_must_be_a_bool(value, message):
    with pytest.raises(TypeError) as info:
        qm.inspect(b"{}", require_target=value)
    assert str(info.value) == message


def test_pruning_must_be_a_policy():
    with pytest.raises(TypeError) as info:
        qm.compress(b"{}", pruning={"keep_ratio": 0.5})
    assert str(info.value) == "'dict' object is not an instance of 'PruningPolicy'"


@pytest.mark.parametrize(
    "param, union, enum_name, value",
    [
        ("format", "FormatArg", "InputFormat", 3),
        ("preset", "PresetArg", "Preset", qm.InputFormat.JSON),
        ("encoding", "EncodingArg", "Encoding", b"json"),
    ],
)
def test_enum_or_name_union_message(param, union, enum_name, value):
    with pytest.raises(TypeError) as info:
        qm.inspect(b"{}", **{param: value})
    tname = type(value).__name__
    assert str(info.value) == (
        f"failed to extract enum {union} ('Enum | Str')\n"
        f"- variant Enum (Enum): TypeError: failed to extract field {union}::Enum.0, "
        f"caused by TypeError: '{tname}' object is not an instance of '{enum_name}'\n"
        f"- variant Str (Str): TypeError: failed to extract field {union}::Str.0, "
        f"caused by TypeError: '{tname}' object is not an instance of 'str'"
    )
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "kwargs, field, expected",
    [
        ({"format": "json"}, "format", "json"),
        ({"format": "Plain_Text"}, "format", "plain_text"),
        ({"format": qm.InputFormat.GIT_DIFF}, "format", "git_diff"),
        ({"format": qm.InputFormat.DETECT}, "format", "json"),
        ({"format": "Detect"}, "format", "json"),
        ({"format": None}, "format", "auto"),
        ({}, "format", "auto"),
        ({"preset": "aggressive"}, "preset", "aggressive"),
        ({"preset": qm.Preset.CONSERVATIVE}, "preset", "conservative"),
        ({"preset": None}, "preset", "balanced"),
        ({"format": "json", "encoding": "Json"}, "output_encoding", "json"),
        ({"format": "json", "encoding": qm.Encoding.JSON}, "output_encoding", "json"),
        ({"format": "json", "encoding": None}, "output_encoding", "json"),
    ],
)
def test_names_and_members_resolve(kwargs, field, expected):
    assert qm.inspect(b'[{"a": 1}, {"a": 2}]', **kwargs).raw[field] == expected


@pytest.mark.parametrize("encoding", ["toon", "TOON", "tOoN", qm.Encoding.TOON])
def test_toon_codec_names_resolve(encoding):
    # TOON is refused for text formats, which shows the name was read as TOON.
    with pytest.raises(qm.InvalidInputError):
        qm.inspect(b"plain words", format="plain_text", encoding=encoding)
    assert qm.inspect(b"plain words", format="plain_text", encoding="JSON").format == "plain_text"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"format": "plain-text"}, "unknown InputFormat: PLAIN-TEXT"),
        ({"format": " json"}, "unknown InputFormat:  JSON"),
        ({"format": "jsön"}, "unknown InputFormat: JSöN"),
        ({"preset": "fast"}, "unknown Preset: FAST"),
        ({"encoding": "json "}, "unknown Encoding: json "),
        ({"encoding": "Yaml"}, "unknown Encoding: Yaml"),
    ],
)
def test_unknown_names_raise_config_error(kwargs, message):
    with pytest.raises(qm.ConfigError) as info:
        qm.inspect(b"{}", **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # require_target without target_tokens comes before any name check.
        (
            {"require_target": True, "format": "nope", "preset": "nope", "encoding": "nope"},
            "require_target requires target_tokens",
        ),
        (
            {"pruning": qm.PruningPolicy(), "format": "nope"},
            "pruning requires target_tokens or keep_ratio",
        ),
        ({"format": "nope", "preset": "nope", "encoding": "nope"}, "unknown InputFormat: NOPE"),
        ({"preset": "nope", "encoding": "nope"}, "unknown Preset: NOPE"),
    ],
)
@pytest.mark.parametrize("function", [qm.compress, qm.inspect])
def test_run_checks_in_order(function, kwargs, message):
    with pytest.raises(qm.ConfigError) as info:
        function(b"{}", **kwargs)
    assert str(info.value) == message


def test_type_errors_come_before_run_checks():
    with pytest.raises(TypeError):
        qm.compress(b"{}", require_target=True, pruning=3)


def test_a_policy_without_keep_ratio_is_valid_with_a_target():
    report = qm.inspect(b"[1, 2, 3]", format="json", target_tokens=100, pruning=qm.PruningPolicy())
    assert report.raw["budget"]["target_tokens"] == 100
