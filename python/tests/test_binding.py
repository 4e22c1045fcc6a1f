"""How the module functions and the PruningPolicy constructor bind their
arguments: the CPython-style messages, their order, and the notes that tell
which parameter a conversion failure concerns."""

import pytest

import quillmere as qm

P = b"{}"


def raises_type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    return info.value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qm.compress(), "compress() missing 1 required positional argument: 'payload'"),
        (lambda: qm.inspect(), "inspect() missing 1 required positional argument: 'payload'"),
        (
            lambda: qm.compress(format="json"),
            "compress() missing 1 required positional argument: 'payload'",
        ),
        # The noun stays plural even when one positional argument is allowed.
        (
            lambda: qm.compress(P, "json"),
            "compress() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: qm.inspect(P, None, None),
            "inspect() takes 1 positional arguments but 3 were given",
        ),
        (lambda: qm.compress(P, fmt="json"), "compress() got an unexpected keyword argument 'fmt'"),
        (
            lambda: qm.compress(P, payload=P),
            "compress() got multiple values for argument 'payload'",
        ),
        (
            lambda: qm.PruningPolicy(1, [], None, None, None),
            "PruningPolicy.__new__() takes from 0 to 4 positional arguments but 5 were given",
        ),
        (
            lambda: qm.PruningPolicy(ratio=1),
            "PruningPolicy.__new__() got an unexpected keyword argument 'ratio'",
        ),
        (
            lambda: qm.PruningPolicy(0.5, keep_ratio=0.5),
            "PruningPolicy.__new__() got multiple values for argument 'keep_ratio'",
        ),
    ],
)
def test_binding_messages(call, message):
    error = raises_type_error(call)
    assert str(error) == message
    # Binding errors concern the call as a whole: no parameter note.
    assert not getattr(error, "__notes__", None)


@pytest.mark.parametrize(
    "call, message",
    [
        # Too many positionals is reported before keyword problems...
        (
            lambda: qm.compress(P, 1, bogus=1),
            "compress() takes 1 positional arguments but 2 were given",
        ),
        # ...keywords in the order given come before a missing payload...
        (lambda: qm.compress(bogus=1), "compress() got an unexpected keyword argument 'bogus'"),
        (
            lambda: qm.compress(bogus=1, other=2),
            "compress() got an unexpected keyword argument 'bogus'",
        ),
        # ...and binding comes before any conversion.
        (
            lambda: qm.compress(123, bogus=1),
            "compress() got an unexpected keyword argument 'bogus'",
        ),
    ],
)
def test_binding_order(call, message):
    assert str(raises_type_error(call)) == message


def test_keyword_only_parameters_refuse_positions():
    error = raises_type_error(lambda: qm.compress(P, None))
    assert str(error) == "compress() takes 1 positional arguments but 2 were given"


def test_payload_may_be_given_by_keyword():
    assert qm.compress(payload=b"abc").payload == qm.compress(b"abc").payload


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"payload": 3}, "payload"),
        ({"payload": P, "format": 3}, "format"),
        ({"payload": P, "preset": 3}, "preset"),
        ({"payload": P, "target_tokens": "3"}, "target_tokens"),
        ({"payload": P, "target_tokens": -1}, "target_tokens"),
        ({"payload": P, "require_target": 1}, "require_target"),
        ({"payload": P, "require_target": None}, "require_target"),
        ({"payload": P, "encoding": 0}, "encoding"),
        ({"payload": P, "pruning": {}}, "pruning"),
    ],
)
@pytest.mark.parametrize("function", [qm.compress, qm.inspect])
def test_conversion_failures_carry_the_parameter_note(function, kwargs, note):
    with pytest.raises((TypeError, OverflowError)) as info:
        function(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"keep_ratio": "x"}, "keep_ratio"),
        ({"preserve_paths": "a.b"}, "preserve_paths"),
        ({"preserve_paths": [1]}, "preserve_paths"),
        ({"retrieval_store": b"/tmp"}, "retrieval_store"),
        ({"retrieval_store": 3}, "retrieval_store"),
        ({"retrieval_namespace": 3}, "retrieval_namespace"),
    ],
)
def test_policy_conversion_failures_carry_the_parameter_note(kwargs, note):
    with pytest.raises(TypeError) as info:
        qm.PruningPolicy(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_arguments_convert_in_parameter_order():
    # Every argument below is wrong; the first in parameter order is reported.
    bad = dict(format=1, preset=1, target_tokens="x", require_target=None, encoding=1, pruning=1)
    order = ["format", "preset", "target_tokens", "require_target", "encoding", "pruning"]
    for name in order:
        with pytest.raises(TypeError) as info:
            qm.compress(P, **bad)
        assert info.value.__notes__ == [f"while processing '{name}'"]
        del bad[name]
    with pytest.raises(TypeError) as info:
        qm.compress(1.5)
    assert info.value.__notes__ == ["while processing 'payload'"]


def test_a_failing_add_note_is_skipped(monkeypatch):
    # The note is best effort: an exception class whose add_note breaks still
    # reaches the caller with its own type and message.
    class Index:
        def __index__(self):
            raise Broken("no index")

    class Broken(Exception):
        def add_note(self, note):
            raise RuntimeError("add_note failed")

    with pytest.raises(Broken, match="no index") as info:
        qm.compress(P, target_tokens=Index())
    assert not getattr(info.value, "__notes__", None)


def test_functions_are_builtins_of_the_module():
    for function in (qm.compress, qm.inspect):
        assert function.__module__ == "quillmere"
        assert function.__doc__ is None
        assert function.__text_signature__ == (
            "(payload, *, format=None, preset=None, target_tokens=None, "
            "require_target=False, encoding=None, pruning=None, enable=None, disable=None, "
            "task_scope=None, experimental=False, protect_last_user_message=True, "
            "raw_capture=False, keep_tools=None, user_observations=False, compaction=None)"
        )
