"""The enumerations, EstimatorInfo, PruningPolicy and the result classes as
Python sees them: names, members, identity, comparison, construction."""

import math
import os
import pathlib
import pickle
import types

import pytest

import quillmere as qm

ENUMS = {
    qm.InputFormat: [
        "AUTO",
        "OPENAI_JSON",
        "ANTHROPIC_JSON",
        "JSON",
        "PLAIN_TEXT",
        "COMMAND_OUTPUT",
        "GIT_DIFF",
        "OPENAI_RESPONSES_JSON",
        "GEMINI_JSON",
        "DETECT",
    ],
    qm.Encoding: ["JSON", "TOON", "AUTO"],
    qm.Status: ["COMPRESSED", "PASSTHROUGH"],
    qm.TaskScope: [
        "ALL",
        "GENERAL",
        "CODE_REVIEW",
        "CHANGE_SUMMARY",
        "DEBUGGING",
        "GENERATION",
        "API_OVERVIEW",
        "RETRIEVAL_QA",
        "AGENT_HISTORY",
    ],
    qm.Preset: ["CONSERVATIVE", "BALANCED", "AGGRESSIVE"],
}
MEMBERS = [(cls, name, code) for cls, names in ENUMS.items() for code, name in enumerate(names)]
CLASSES = [
    qm.Preset,
    qm.InputFormat,
    qm.Encoding,
    qm.Status,
    qm.TaskScope,
    qm.PruningPolicy,
    qm.CompactionPolicy,
    qm.EstimatorInfo,
    qm.CompressionReport,
    qm.CompressionResult,
]


def test_module_attributes_in_order():
    expected = [
        "Preset",
        "InputFormat",
        "Encoding",
        "Status",
        "TaskScope",
        "PruningPolicy",
        "CompactionPolicy",
        "EstimatorInfo",
        "CompressionReport",
        "CompressionResult",
        "QuillmereError",
        "InvalidInputError",
        "SafetyError",
        "EstimatorError",
        "ConfigError",
        "InternalError",
        "RetrievalError",
        "BudgetUnmetError",
        "compress",
        "inspect",
    ]
    # decode and retrieve follow inspect once they exist, then the counters,
    # then the retrieval tool of the pure-Python part.
    present = [n for n in ("decode", "retrieve") if hasattr(qm, n)]
    assert qm.__all__ == expected + present + [
        "count_tokens",
        "count_tokens_batch",
        "retrieval_tool",
        "handle_retrieval_call",
        "reading_guide",
    ]
    # The package's own submodules (the extension, the command line) are
    # attributes once imported, but not part of the public names.
    public = [
        name
        for name, value in vars(qm).items()
        if not name.startswith("_") and not isinstance(value, types.ModuleType)
    ]
    assert public == qm.__all__
    assert qm.__doc__ == ""
    assert not hasattr(qm, "__version__")


def test_classes_and_members_survive_a_reload():
    import importlib

    before = (qm.Preset, qm.Preset.BALANCED, qm.ConfigError, list(qm.__all__))
    module = importlib.reload(qm)
    after = (module.Preset, module.Preset.BALANCED, module.ConfigError)
    assert all(a is b for a, b in zip(after, before))
    assert module.__all__ == before[3]


@pytest.mark.parametrize("cls, name, code", MEMBERS)
def test_members(cls, name, code):
    member = getattr(cls, name)
    assert type(member) is cls
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert int(member) == code
    assert getattr(cls, name) is member
    assert member == member and not (member != member)


@pytest.mark.parametrize("cls", ENUMS)
def test_members_are_class_attributes_in_declaration_order(cls):
    names = [n for n, v in vars(cls).items() if type(v) is cls]
    assert names == ENUMS[cls]


@pytest.mark.parametrize(
    "a, b",
    [
        (qm.InputFormat.JSON, qm.Encoding.JSON),
        (qm.InputFormat.AUTO, 0),
        (qm.InputFormat.AUTO, "AUTO"),
        (qm.Preset.BALANCED, qm.Preset.AGGRESSIVE),
        (qm.Status.COMPRESSED, None),
    ],
)
def test_members_equal_only_themselves(a, b):
    assert not (a == b) and a != b
    assert not (b == a) and b != a


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_members_are_unordered(op):
    with pytest.raises(TypeError, match="not supported between instances"):
        eval(f"qm.InputFormat.AUTO {op} qm.InputFormat.JSON")


@pytest.mark.parametrize("cls", ENUMS)
def test_members_are_unhashable(cls):
    assert cls.__hash__ is None
    member = getattr(cls, ENUMS[cls][0])
    with pytest.raises(TypeError, match="unhashable type"):
        _ = {member}
    with pytest.raises(TypeError, match="unhashable type"):
        hash(member)


@pytest.mark.parametrize("cls", CLASSES)
def test_classes_live_under_builtins_and_cannot_be_subclassed(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "cls", [c for c in CLASSES if c not in (qm.PruningPolicy, qm.CompactionPolicy)]
)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create 'builtins.{cls.__name__}' instances"
    with pytest.raises(TypeError):
        object.__new__(cls)
    assert cls.__doc__ is None


def test_instances_have_no_dict_and_no_setters():
    member = qm.Preset.BALANCED
    with pytest.raises(AttributeError):
        member.extra = 1
    policy = qm.PruningPolicy(keep_ratio=0.5)
    with pytest.raises(AttributeError):
        policy.keep_ratio = 0.7
    with pytest.raises(AttributeError):
        policy.extra = 1
    with pytest.raises(TypeError):
        pickle.dumps(member)


# --- PruningPolicy -----------------------------------------------------------


def test_policy_signature():
    assert qm.PruningPolicy.__doc__ == ""
    assert qm.PruningPolicy.__text_signature__ == (
        "(keep_ratio=None, preserve_paths=None, retrieval_store=None, retrieval_namespace=None, "
        "*, retrieval_ttl_seconds=None)"
    )


@pytest.mark.parametrize(
    "kwargs, keep_ratio, paths",
    [
        ({}, None, []),
        ({"keep_ratio": 1}, 1.0, []),
        ({"keep_ratio": True}, 1.0, []),
        ({"keep_ratio": 0.25, "preserve_paths": ("a", "b.c")}, 0.25, ["a", "b.c"]),
        ({"preserve_paths": ["x", "x"]}, None, ["x", "x"]),
        ({"preserve_paths": None, "keep_ratio": None}, None, []),
        ({"retrieval_store": pathlib.Path("/tmp/qm"), "retrieval_namespace": "ns"}, None, []),
    ],
)
def test_policy_fields(kwargs, keep_ratio, paths):
    policy = qm.PruningPolicy(**kwargs)
    assert policy.keep_ratio == keep_ratio
    assert policy.preserve_paths == paths
    assert policy.preserve_paths is not policy.preserve_paths


def test_policy_keeps_its_own_copy_of_the_paths():
    paths = ["a"]
    policy = qm.PruningPolicy(preserve_paths=paths)
    paths.append("b")
    policy.preserve_paths.append("c")
    assert policy.preserve_paths == ["a"]


@pytest.mark.parametrize("name", ["retrieval_store", "retrieval_namespace"])
def test_policy_store_fields_are_not_readable(name):
    with pytest.raises(AttributeError):
        getattr(qm.PruningPolicy(retrieval_store="/tmp", retrieval_namespace="n"), name)


@pytest.mark.parametrize("ratio", [0, 0.0, -0.5, 1.0000001, 2, math.nan, math.inf, -math.inf])
def test_policy_keep_ratio_range(ratio):
    with pytest.raises(qm.ConfigError) as info:
        qm.PruningPolicy(keep_ratio=ratio)
    assert info.value.args == ("keep_ratio must be greater than 0 and at most 1",)


class FloatLike:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        # Conversion of all four comes before the range check of keep_ratio.
        (
            {"keep_ratio": 2, "preserve_paths": "a.b"},
            TypeError,
            "a str cannot be taken as a sequence of items",
            "preserve_paths",
        ),
        (
            {"keep_ratio": 2, "retrieval_namespace": 1},
            TypeError,
            "'int' object is not an instance of 'str'",
            "retrieval_namespace",
        ),
        ({"keep_ratio": "0.5"}, TypeError, "must be real number, not str", "keep_ratio"),
        ({"keep_ratio": 10**400}, OverflowError, "int too large to convert to float", "keep_ratio"),
        (
            {"preserve_paths": ["a", 1]},
            TypeError,
            "'int' object is not an instance of 'str'",
            "preserve_paths",
        ),
        (
            {"preserve_paths": {"a": 1}},
            TypeError,
            "'dict' object is not an instance of 'Sequence'",
            "preserve_paths",
        ),
        (
            {"preserve_paths": 5},
            TypeError,
            "'int' object is not an instance of 'Sequence'",
            "preserve_paths",
        ),
        (
            {"retrieval_store": b"/tmp"},
            TypeError,
            "'bytes' object is not an instance of 'str'",
            "retrieval_store",
        ),
        (
            {"retrieval_store": 5},
            TypeError,
            "expected str, bytes or os.PathLike object, not int",
            "retrieval_store",
        ),
    ],
)
def test_policy_conversion_errors(kwargs, error, message, note):
    with pytest.raises(error) as info:
        qm.PruningPolicy(**kwargs)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_policy_keep_ratio_accepts_float_like_objects():
    assert qm.PruningPolicy(keep_ratio=FloatLike()).keep_ratio == 0.5


def test_policy_has_object_identity_semantics():
    a, b = qm.PruningPolicy(0.5), qm.PruningPolicy(0.5)
    assert a != b and a == a
    assert isinstance(hash(a), int)
    assert repr(a).startswith("<builtins.PruningPolicy object at ")


def test_policy_retrieval_store_accepts_path_like():
    class Where(os.PathLike):
        def __fspath__(self):
            return "/tmp/somewhere"

    assert qm.PruningPolicy(retrieval_store=Where()).keep_ratio is None
