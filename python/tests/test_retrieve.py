"""retrieve, and the conversion of a Python reference object into the JSON
text of a marker."""

import hashlib
import json
import math
import time

import pytest

import quillmere as qm

ORIGINAL = b'{"id": 7, "body": "the item that pruning removed"}'
DIGEST = hashlib.sha256(ORIGINAL).hexdigest()


def file_entry(root, namespace, data, *, stored_at=None, ttl=None, digest=None):
    """Files `data` the way the store lays out its tree (under `digest`, its
    own SHA-256 unless given), and returns the digest."""
    digest = digest or hashlib.sha256(data).hexdigest()
    folder = root / namespace
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{digest}.bin").write_bytes(data)
    meta = {
        "stored_at_unix": int(time.time()) if stored_at is None else stored_at,
        "ttl_seconds": ttl,
        "bytes": len(data),
    }
    (folder / f"{digest}.meta.json").write_text(json.dumps(meta))
    return digest


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "store"
    file_entry(root, "default", ORIGINAL)
    file_entry(root, "ns", ORIGINAL)
    return root


# --- retrieve -----------------------------------------------------------------


def test_retrieve_signature():
    assert qm.retrieve.__text_signature__ == (
        "(reference, *, retrieval_store=None, namespace=None)"
    )
    assert qm.retrieve.__doc__ == (
        "Restore bytes by raw SHA-256 hash, short handle (`qm:` and 15 digits), legacy text "
        "marker, or serialized JSON `$qm_ref` marker.\nAn explicit `namespace` overrides a "
        "namespace embedded in a marker."
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qm.retrieve(), "retrieve() missing 1 required positional argument: 'reference'"),
        (lambda: qm.retrieve("x", "/"), "retrieve() takes 1 positional arguments but 2 were given"),
        (
            lambda: qm.retrieve("x", store="/"),
            "retrieve() got an unexpected keyword argument 'store'",
        ),
    ],
)
def test_retrieve_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


MARKER = {"$qm_ref": {"hash": DIGEST, "alg": "sha256", "namespace": "ns"}}


@pytest.mark.parametrize(
    "reference",
    [
        DIGEST,
        DIGEST.upper(),
        MARKER,
        json.dumps(MARKER),
        MARKER["$qm_ref"],
        f"[quillmere:retrieve hash={DIGEST} alg=sha256 namespace=ns]",
    ],
    ids=["digest", "upper", "dict", "json-text", "unwrapped-dict", "legacy"],
)
def test_retrieve_every_reference_form(store, reference):
    assert qm.retrieve(reference, retrieval_store=store) == ORIGINAL
    assert qm.retrieve(reference, retrieval_store=str(store)) == ORIGINAL


def test_explicit_namespace_wins(store, tmp_path):
    other = file_entry(store, "other", b"other bytes")
    marker = {"$qm_ref": {"hash": other, "namespace": "ns"}}
    assert qm.retrieve(marker, retrieval_store=store, namespace="other") == b"other bytes"
    with pytest.raises(qm.RetrievalError):
        qm.retrieve(marker, retrieval_store=store)


def quoted(text):
    return json.dumps(text)


def test_missing_and_expired_entries(store, tmp_path):
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve("ab" * 32, retrieval_store=store, namespace='we"ird')
    assert str(info.value) == (
        f"no stored original found for hash {quoted('ab' * 32)} in namespace "
        f"{quoted('we' + chr(34) + 'ird')}"
    )
    old = file_entry(store, "default", b"old bytes", stored_at=1, ttl=86400)
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve(old, retrieval_store=store)
    assert str(info.value) == (
        f'stored original for hash {quoted(old)} in namespace "default" has expired'
    )


def test_missing_root_creates_nothing(tmp_path):
    root = tmp_path / "absent"
    with pytest.raises(qm.RetrievalError, match="^no stored original found"):
        qm.retrieve(DIGEST, retrieval_store=root)
    assert not root.exists()


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"retrieval_store": b"/tmp"}, "retrieval_store"),
        ({"retrieval_store": 3}, "retrieval_store"),
        ({"namespace": b"ns"}, "namespace"),
    ],
)
def test_retrieve_argument_notes(kwargs, note):
    with pytest.raises(TypeError) as info:
        qm.retrieve(DIGEST, **kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_retrieve_converts_the_store_before_the_reference():
    with pytest.raises(TypeError) as info:
        qm.retrieve((1, 2), retrieval_store=b"/tmp")
    assert info.value.__notes__ == ["while processing 'retrieval_store'"]


@pytest.mark.parametrize("reference", ["not-a-digest", '{"hash": 1}', "{oops"])
def test_malformed_references(reference):
    with pytest.raises(qm.InvalidInputError):
        qm.retrieve(reference)


# --- short handles ----------------------------------------------------------------


def handle_of(digest):
    """A handle as stubs write it: "qm:" and the digest's first 48 bits in decimal."""
    return "qm:%015d" % int(digest[:12], 16)


def test_handles_reach_their_entry(store, tmp_path):
    assert qm.retrieve(handle_of(DIGEST), retrieval_store=store) == ORIGINAL
    assert qm.retrieve(handle_of(DIGEST), retrieval_store=store, namespace="ns") == ORIGINAL
    assert qm.retrieve(f" {handle_of(DIGEST)}\n", retrieval_store=store) == ORIGINAL
    old = file_entry(store, "default", b"old bytes", stored_at=1, ttl=86400)
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve(handle_of(old), retrieval_store=store)
    assert str(info.value) == (
        f'stored original for handle "{handle_of(old)}" in namespace "default" has expired'
    )


@pytest.mark.parametrize(
    "handle, message",
    [
        ("qm:12345", 'malformed handle "qm:12345": a handle is "qm:" and 15 digits'),
        ("qm:", 'malformed handle "qm:": a handle is "qm:" and 15 digits'),
        (
            "qm:281474976710656",
            'malformed handle "qm:281474976710656": a handle is "qm:" and 15 digits',
        ),
        (
            "qm:12345678901234x",
            'malformed handle "qm:12345678901234x": a handle is "qm:" and 15 digits',
        ),
        (
            "qm:000000000000001",
            'no stored original found for handle "qm:000000000000001" in namespace "default"',
        ),
    ],
    ids=["short", "empty", "past-48-bits", "not-digits", "unknown"],
)
def test_handles_that_reach_nothing(store, handle, message):
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve(handle, retrieval_store=store)
    assert str(info.value) == message


def test_an_ambiguous_handle_is_refused_and_names_its_matches(tmp_path):
    root = tmp_path / "store"
    first = "0123456789ab" + "1" * 52
    second = "0123456789ab" + "2" * 52
    file_entry(root, "default", b"first", digest=first)
    file_entry(root, "default", b"second", digest=second)
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve(handle_of(first), retrieval_store=root)
    text = str(info.value)
    assert text.startswith(
        f'handle "{handle_of(first)}" is ambiguous in namespace "default": it matches several '
        "stored originals ("
    )
    assert first in text and second in text
    assert text.endswith("); retrieve one by its full hash")
    assert qm.retrieve(second, retrieval_store=root) == b"second"


# --- python_to_json -------------------------------------------------------------


class Index:
    def __index__(self):
        return 3


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "extra",
    [
        None,
        True,
        False,
        0,
        -5,
        2**63,
        2**64 + 1,
        1.5,
        math.nan,
        math.inf,
        Index(),
        Floaty(),
        "text",
        [1, [2, {"k": None}]],
        {"nested": {"x": [True]}},
        type("L", (list,), {})([1]),
        type("D", (dict,), {})(a=1),
        10**300,
    ],
    ids=repr,
)
def test_convertible_values(store, extra):
    marker = {"$qm_ref": {"hash": DIGEST, "namespace": "ns", "extra": extra}}
    assert qm.retrieve(marker, retrieval_store=store) == ORIGINAL


@pytest.mark.parametrize(
    "extra, type_name",
    [
        ((1, 2), "tuple"),
        ({1, 2}, "set"),
        (b"bytes", "bytes"),
        (object(), "object"),
        (10**400, "int"),
        ([[(1,)]], "tuple"),
        (Ellipsis, "ellipsis"),
    ],
)
def test_unsupported_values(extra, type_name):
    with pytest.raises(qm.InvalidInputError) as info:
        qm.retrieve({"$qm_ref": {"hash": DIGEST, "extra": extra}})
    assert info.value.args == (f"unsupported message value type: {type_name}",)


def test_dict_keys_must_be_str():
    with pytest.raises(TypeError) as info:
        qm.retrieve({"hash": DIGEST, 1: "x"})
    assert str(info.value) == "'int' object is not an instance of 'str'"


def test_nan_and_non_string_namespace_read_as_absent(store):
    for namespace in (math.nan, 1, None, True):
        assert qm.retrieve({"hash": DIGEST, "namespace": namespace}, retrieval_store=store) == (
            ORIGINAL
        )


def test_list_that_shrinks_while_converted(store):
    victim = []

    class Shrinker:
        def __index__(self):
            victim.clear()
            return 1

    victim.extend([Shrinker(), (1, 2)])  # the tuple is gone before it is reached
    marker = {"hash": DIGEST, "namespace": "ns", "extra": victim}
    assert qm.retrieve(marker, retrieval_store=store) == ORIGINAL


def test_dict_resized_while_converted_is_a_defect():
    marker = {"hash": DIGEST}

    class Grower:
        def __index__(self):
            marker["late"] = 1
            return 1

    marker["extra"] = Grower()
    with pytest.raises(BaseException) as info:
        qm.retrieve(marker)
    defect = info.type
    assert defect.__name__ == "InternalDefect" and defect.__module__ == "quillmere"
    assert defect.__bases__ == (BaseException,)
    assert not issubclass(defect, Exception)
    assert str(info.value) == "dictionary changed size during iteration"
    # The module is unharmed and goes on working.
    with pytest.raises(qm.RetrievalError):
        qm.retrieve(DIGEST, retrieval_store="/nonexistent-quillmere-root")


def test_self_containing_values_stop_at_the_nesting_limit():
    loop = []
    loop.append(loop)
    with pytest.raises(qm.InvalidInputError, match="nested deeper than 512 levels"):
        qm.retrieve({"hash": DIGEST, "extra": loop})
    deep = {"hash": DIGEST}
    for _ in range(100_000):
        deep = {"d": deep}
    with pytest.raises(qm.InvalidInputError, match="nested deeper"):
        qm.retrieve(deep)


def test_retrieve_with_str_and_dict_marker_agree(store):
    for marker in (MARKER, {"$qm_ref": {"hash": "ab" * 32, "namespace": "ns"}}):
        outcomes = []
        for reference in (marker, json.dumps(marker, separators=(",", ":"))):
            try:
                outcomes.append(qm.retrieve(reference, retrieval_store=store))
            except qm.RetrievalError as error:
                outcomes.append(error.args)
        assert outcomes[0] == outcomes[1]
