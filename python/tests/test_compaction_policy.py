"""CompactionPolicy: construction, defaults, validation and conversion errors,
and how compress takes it."""

import os

import pytest

import quillmere as qm

DEFAULTS = {
    "keep_recent_turns": 1,
    "min_result_tokens": 400,
    "step": 1,
    "head_lines": 3,
    "tail_lines": 3,
    "dedupe": True,
    "retrieval_store": None,
    "retrieval_namespace": "default",
    "retrieval_ttl_seconds": None,
}


def test_signature_shows_the_defaults():
    assert qm.CompactionPolicy.__text_signature__ == (
        "(*, keep_recent_turns=1, min_result_tokens=400, step=1, head_lines=3, tail_lines=3, "
        "dedupe=True, retrieval_store=None, retrieval_namespace=None, "
        "retrieval_ttl_seconds=None)"
    )


def test_defaults_and_given_values_read_back():
    policy = qm.CompactionPolicy()
    assert {name: getattr(policy, name) for name in DEFAULTS} == DEFAULTS

    class Where(os.PathLike):
        def __fspath__(self):
            return "/tmp/elsewhere"

    given = qm.CompactionPolicy(
        keep_recent_turns=4,
        min_result_tokens=0,
        step=5,
        head_lines=0,
        tail_lines=100,
        dedupe=False,
        retrieval_store=Where(),
        retrieval_namespace="session-7",
        retrieval_ttl_seconds=86400,
    )
    assert {name: getattr(given, name) for name in DEFAULTS} == {
        "keep_recent_turns": 4,
        "min_result_tokens": 0,
        "step": 5,
        "head_lines": 0,
        "tail_lines": 100,
        "dedupe": False,
        "retrieval_store": "/tmp/elsewhere",
        "retrieval_namespace": "session-7",
        "retrieval_ttl_seconds": 86400,
    }
    with pytest.raises(AttributeError):
        given.step = 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"keep_recent_turns": 0}, "keep_recent_turns must be at least 1"),
        ({"step": 0}, "step must be at least 1"),
        ({"head_lines": 101}, "head_lines and tail_lines must be at most 100"),
        ({"tail_lines": 2**40}, "head_lines and tail_lines must be at most 100"),
        (
            {"retrieval_ttl_seconds": 60},
            "compaction requires retrieval_ttl_seconds >= 86400 (got 60); a near-immediate "
            "expiry would leave stubs that fetch nothing",
        ),
        ({"retrieval_namespace": ".."}, 'invalid retrieval namespace: ".."'),
    ],
    ids=["no-recent-turns", "step-zero", "long-head", "long-tail", "short-ttl", "bad-namespace"],
)
def test_values_out_of_range_are_config_errors(kwargs, message):
    with pytest.raises(qm.ConfigError) as info:
        qm.CompactionPolicy(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"step": -1}, OverflowError, "step"),
        ({"step": 1.5}, TypeError, "step"),
        ({"dedupe": None}, TypeError, "dedupe"),
        ({"dedupe": 1}, TypeError, "dedupe"),
        ({"retrieval_namespace": b"ns"}, TypeError, "retrieval_namespace"),
        ({"retrieval_store": 3}, TypeError, "retrieval_store"),
    ],
    ids=["negative", "float", "none-dedupe", "int-dedupe", "bytes-namespace", "int-store"],
)
def test_conversion_errors_name_the_argument(kwargs, error, note):
    with pytest.raises(error) as info:
        qm.CompactionPolicy(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_only_keywords():
    with pytest.raises(TypeError) as info:
        qm.CompactionPolicy(1)
    assert str(info.value) == (
        "CompactionPolicy.__new__() takes 0 positional arguments but 1 was given"
    )


def test_compress_wants_a_policy_object():
    with pytest.raises(TypeError) as info:
        qm.compress(b"{}", format="openai_json", compaction={"step": 2})
    assert str(info.value) == "'dict' object is not an instance of 'CompactionPolicy'"
    assert info.value.__notes__ == ["while processing 'compaction'"]
