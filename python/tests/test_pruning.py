"""Lossy pruning from Python: compress with a PruningPolicy, then retrieve
every dropped item through its marker and put it back."""

import hashlib
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmere as qm


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def is_marker(value):
    return isinstance(value, dict) and "$qm_ref" in value


def rebuild(value, store):
    """`value` with every marker replaced by the item retrieve gives back;
    also returns the retrieved bytes, marker by marker."""
    if is_marker(value):
        raw = qm.retrieve(value, retrieval_store=store)
        return json.loads(raw), [raw]
    if isinstance(value, dict):
        out, got = {}, []
        for key, item in value.items():
            out[key], more = rebuild(item, store)
            got += more
        return out, got
    if isinstance(value, list):
        out, got = [], []
        for item in value:
            rebuilt, more = rebuild(item, store)
            out.append(rebuilt)
            got += more
        return out, got
    return value, []


def markers(value):
    if is_marker(value):
        return 1
    if isinstance(value, dict):
        return sum(markers(v) for v in value.values())
    if isinstance(value, list):
        return sum(markers(v) for v in value)
    return 0


# Records of a few shapes: 64-bit integers, text, flags and nested lists, no
# floats (nor integers that only fit a double), so that Python's compact JSON
# is byte for byte the module's.
text = st.text(
    st.characters(min_codepoint=0x20, max_codepoint=0x2FF, exclude_characters="\x7f"), max_size=60
)
record = st.fixed_dictionaries(
    {"id": st.integers(0, 10**6)},
    optional={
        "status": st.sampled_from([200, 201, 404, 500, 503]),
        "ok": st.booleans(),
        "error_count": st.integers(0, 3),
        "message": text,
        "tags": st.lists(text, max_size=3),
        "children": st.lists(
            st.fixed_dictionaries({"v": st.integers(-(2**63), 2**63 - 1), "note": text}),
            max_size=4,
        ),
        "note": st.none(),
    },
)
document = st.one_of(
    st.lists(record, max_size=30),
    st.fixed_dictionaries(
        {
            "items": st.lists(record, max_size=30),
            "data": st.fixed_dictionaries({"events": st.lists(record, max_size=20)}),
            "total": st.integers(0, 100),
        }
    ),
)


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    doc=document,
    # None hands the core a first keep fraction of 0 (the target decides).
    keep_ratio=st.one_of(st.none(), st.floats(0.0, 1.0, exclude_min=True)),
    target_share=st.floats(0.0, 1.2),
    preserve=st.sampled_from([[], ["items"], ["data.events"], ["data"], ["x"]]),
)
def test_nothing_is_lost(tmp_path, doc, keep_ratio, target_share, preserve):
    store = str(tmp_path / "store")
    payload = json.dumps(doc, indent=2, ensure_ascii=False).encode()
    tokens = qm.inspect(payload, format="json").original_tokens
    target = max(1, int(tokens * target_share))
    policy = qm.PruningPolicy(keep_ratio=keep_ratio, preserve_paths=preserve, retrieval_store=store)
    result = qm.compress(payload, format="json", target_tokens=target, pruning=policy)
    pruning = result.report.raw["pruning"]
    assert pruning["requested"] is True
    if not pruning["applied"]:
        assert pruning["pruned_items"] == 0
        return
    output = json.loads(result.payload)
    assert pruning["pruned_items"] == markers(output) > 0
    assert pruning["evidence_refs"] == pruning["pruned_items"]
    rebuilt, retrieved = rebuild(output, store)
    assert rebuilt == doc
    # Each retrieved original is exactly the compact JSON of its item.
    for raw in retrieved:
        assert raw.decode() == compact(json.loads(raw))


def api_records(n):
    words = ["order", "line", "product", "customer", "shipping", "invoice", "payment", "refund"]
    return {
        "items": [
            {
                "id": i,
                "status": 503 if i % 7 == 3 else 200,
                "message": f"request {i}: "
                + " ".join(words[(i * 3 + w * w) % 8] for w in range(80)),
            }
            for i in range(n)
        ]
    }


def test_inspect_writes_nothing(tmp_path):
    store = tmp_path / "store"
    payload = json.dumps(api_records(40), indent=2).encode()
    policy = qm.PruningPolicy(retrieval_store=str(store))
    report = qm.inspect(payload, format="json", target_tokens=50, pruning=policy)
    pruning = report.raw["pruning"]
    assert pruning["applied"] is True
    assert pruning["preview"] is True
    assert pruning["pruned_items"] > 0
    assert pruning["evidence_refs"] == 0
    assert report.raw["retrieval"] is None
    assert not os.path.exists(store)


def test_retrieve_gives_back_each_item(tmp_path):
    store = str(tmp_path / "store")
    doc = api_records(40)
    payload = json.dumps(doc).encode()
    policy = qm.PruningPolicy(retrieval_store=store, retrieval_namespace="run1")
    result = qm.compress(payload, format="json", target_tokens=50, pruning=policy)
    items = json.loads(result.payload)["items"]
    dropped = [(i, item) for i, item in enumerate(items) if is_marker(item)]
    assert dropped
    for i, marker in dropped:
        assert marker["$qm_ref"]["namespace"] == "run1"
        # The marker as an object, as its JSON text, and as the bare digest.
        assert qm.retrieve(marker, retrieval_store=store) == compact(doc["items"][i]).encode()
        assert (
            qm.retrieve(json.dumps(marker), retrieval_store=store)
            == compact(doc["items"][i]).encode()
        )
        assert (
            qm.retrieve(marker["$qm_ref"]["hash"], retrieval_store=store, namespace="run1")
            == compact(doc["items"][i]).encode()
        )
    retrieval = result.report.raw["retrieval"]
    assert retrieval["store_namespace"] == "run1"
    assert retrieval["ttl_seconds"] == 604800


def test_chat_payloads_are_not_pruned(tmp_path):
    payload = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}).encode()
    policy = qm.PruningPolicy(keep_ratio=0.5, retrieval_store=str(tmp_path / "s"))
    report = qm.inspect(payload, format="openai_json", pruning=policy)
    prune = [t for t in report.raw["transforms"] if t["id"] == "json_prune"]
    assert prune and prune[0]["status"] == "skipped"
    assert prune[0]["skipped_reason"] == "not_applicable_to_format"
    assert report.raw["pruning"]["requested"] is True
    assert report.raw["pruning"]["applied"] is False


@pytest.mark.parametrize("namespace", ["default", "team-a"])
def test_markers_name_their_namespace(tmp_path, namespace):
    payload = json.dumps(api_records(10)).encode()
    policy = qm.PruningPolicy(retrieval_store=str(tmp_path / "s"), retrieval_namespace=namespace)
    result = qm.compress(payload, format="json", target_tokens=20, pruning=policy)
    refs = [item["$qm_ref"] for item in json.loads(result.payload)["items"] if is_marker(item)]
    assert refs
    assert all(ref["namespace"] == namespace and ref["alg"] == "sha256" for ref in refs)


LOREM = [{"id": i, "body": f"record {i} " + "lorem ipsum dolor sit amet " * 20} for i in range(10)]


def pruned_with(tmp_path, preserve_paths, doc=LOREM):
    policy = qm.PruningPolicy(
        keep_ratio=0.3, preserve_paths=preserve_paths, retrieval_store=str(tmp_path / "s")
    )
    result = qm.compress(json.dumps(doc).encode(), format="json", pruning=policy)
    return markers(json.loads(result.payload))


@pytest.mark.parametrize(
    "preserve_paths, protected",
    [
        (["nope"], False),
        (["body.more"], False),
        (["x", "nope.deeper"], False),
        (["body"], True),
        ([""], True),
    ],
    ids=["missing", "below-a-string", "several-missing", "a-member-of-the-items", "the-root"],
)
def test_a_preserve_path_protects_only_what_it_names(tmp_path, preserve_paths, protected):
    # A root array is kept whole for a path that leads into its items (or
    # names it); a path that leads nowhere changes nothing.
    unprotected = pruned_with(tmp_path, [])
    assert unprotected > 0
    assert pruned_with(tmp_path, preserve_paths) == (0 if protected else unprotected)


def test_a_nested_preserve_path_needs_its_array_inside_the_items(tmp_path):
    with_events = {"data": [dict(r, events=[1, 2]) for r in LOREM]}
    without = {"data": LOREM}
    assert pruned_with(tmp_path, ["data.events"], with_events) == 0
    assert pruned_with(tmp_path, ["data.events"], without) == pruned_with(tmp_path, [], without)


def store_locations(tmp_path):
    yield str(tmp_path / "store")
    url = os.environ.get("QM_TEST_REDIS_URL")
    if url:
        yield url


@pytest.mark.parametrize("namespace", ["a/b", "..", ".", "", "a\\b", "n" * 256])
@pytest.mark.parametrize("function", [qm.compress, qm.inspect])
def test_a_namespace_that_cannot_be_filed_is_a_config_error(tmp_path, function, namespace):
    # On every store: the call refuses it before it files anything, rather
    # than dropping pruning without a word.
    payload = json.dumps(LOREM).encode()
    for location in store_locations(tmp_path):
        policy = qm.PruningPolicy(
            keep_ratio=0.3, retrieval_store=location, retrieval_namespace=namespace
        )
        with pytest.raises(qm.ConfigError) as info:
            function(payload, format="json", pruning=policy)
        assert "retrieval namespace" in str(info.value)
    assert not (tmp_path / "store").exists()


def test_pruning_files_no_copy_of_the_payload(tmp_path):
    # Only raw_capture files the payload; the marker count is the number of
    # markers in the output either way.
    payload = json.dumps(LOREM).encode()
    digest = hashlib.sha256(payload).hexdigest()
    store = str(tmp_path / "s")
    policy = qm.PruningPolicy(keep_ratio=0.3, retrieval_store=store)
    for raw_capture in (False, True):
        result = qm.compress(payload, format="json", pruning=policy, raw_capture=raw_capture)
        retrieval = result.report.raw["retrieval"]
        assert retrieval["marker_count"] == markers(json.loads(result.payload)) > 0
        if raw_capture:
            assert qm.retrieve(digest, retrieval_store=store) == payload
        else:
            with pytest.raises(qm.RetrievalError):
                qm.retrieve(digest, retrieval_store=store)
