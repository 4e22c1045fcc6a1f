"""The exception classes, the mapping of core errors onto them, and the two
checks made after the pipeline: the exact-estimator rule for budgets and the
required budget with its receipt."""

import pytest

import quillmere as qm
from conftest import SPACED_JSON, estimator_is_exact

SUBCLASSES = [
    "InvalidInputError",
    "SafetyError",
    "EstimatorError",
    "ConfigError",
    "InternalError",
    "RetrievalError",
    "BudgetUnmetError",
]


@pytest.mark.parametrize("name", ["QuillmereError"] + SUBCLASSES)
def test_exception_classes(name):
    cls = getattr(qm, name)
    base = Exception if name == "QuillmereError" else qm.QuillmereError
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "quillmere" and cls.__name__ == name
    assert repr(cls) == f"<class 'quillmere.{name}'>"
    assert cls.__doc__ is None
    # Ordinary classes: callers construct, raise and subclass them.
    error = cls("message")
    assert error.args == ("message",) and str(error) == "message"
    type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "name, unrelated",
    [
        ("ConfigError", ValueError),
        ("RetrievalError", LookupError),
        ("EstimatorError", RuntimeError),
    ],
)
def test_no_builtin_family(name, unrelated):
    assert not issubclass(getattr(qm, name), unrelated)


def test_budget_unmet_error_made_by_caller_has_no_receipt():
    assert not hasattr(qm.BudgetUnmetError("x"), "receipt")
    assert not hasattr(qm.BudgetUnmetError, "receipt")


@pytest.mark.parametrize(
    "kwargs, cls, message",
    [
        (
            {"format": "json"},
            qm.InvalidInputError,
            "invalid JSON: unexpected end of input at line 1, column 8",
        ),
        ({"format": "plain_text", "encoding": "toon"}, qm.InvalidInputError, None),
    ],
)
def test_core_errors_map_onto_classes(kwargs, cls, message):
    with pytest.raises(cls) as info:
        qm.compress(b'{"a": 1', **kwargs)
    assert len(info.value.args) == 1 and isinstance(info.value.args[0], str)
    if message is not None:
        assert info.value.args[0] == message


def test_store_that_cannot_be_opened_never_fails_the_call(tmp_path):
    # A file stands where the store root must go. Pruning then puts every item
    # back and counts its bytes as skipped; the call itself succeeds.
    import json

    blocker = tmp_path / "not-a-directory"
    blocker.write_text("x")
    items = [{"id": i, "body": " ".join(f"word{i}_{k}" for k in range(80))} for i in range(40)]
    payload = json.dumps(items).encode()
    working = qm.compress(
        payload,
        format="json",
        pruning=qm.PruningPolicy(keep_ratio=0.2, retrieval_store=str(tmp_path / "ok")),
    )
    assert working.report.raw["pruning"]["pruned_items"] > 0  # this payload does get pruned

    result = qm.compress(
        payload,
        format="json",
        pruning=qm.PruningPolicy(keep_ratio=0.2, retrieval_store=str(blocker / "store")),
    )
    raw = result.report.raw
    assert "$qm_ref" not in result.text
    assert raw["pruning"]["applied"] is False and raw["pruning"]["pruned_items"] == 0
    assert raw["retrieval"]["marker_count"] == 0
    assert raw["retrieval"]["persisted_original_bytes"] == 0
    # Only the items it would have dropped: the payload itself is not filed.
    assert 0 < raw["retrieval"]["skipped_original_bytes"] < len(payload)
    assert json.loads(qm.decode(result.payload)) == items
    # The lossy step that could not run says so.
    [warning] = [w for w in raw["warnings"] if w["code"] == "retrieval_store_unavailable"]
    assert warning["severity"] == "warn" and warning["transform"] == "json_prune"
    assert "Not a directory" in warning["message"]


# --- the estimator rule and the required budget ------------------------------


def test_budgets_need_the_exact_estimator_outside_inspect():
    if estimator_is_exact():
        report = qm.compress(SPACED_JSON, format="json", target_tokens=10**6).report
        assert report.estimator.is_exact
    else:
        with pytest.raises(qm.EstimatorError) as info:
            qm.compress(SPACED_JSON, format="json", target_tokens=10**6)
        assert info.value.args == (
            "exact token estimator unavailable for a budget-constrained call; pass "
            "allow_heuristic_budget=True to opt into the heuristic estimator",
        )


def test_inspect_never_raises_the_estimator_rule():
    report = qm.inspect(SPACED_JSON, format="json", target_tokens=10**6)
    assert report.raw["budget"]["status"] == "met"


def test_estimator_rule_comes_before_the_budget_check():
    if estimator_is_exact():
        pytest.skip("this build counts exactly; the estimator rule cannot fire")
    with pytest.raises(qm.EstimatorError):
        qm.compress(SPACED_JSON, format="json", target_tokens=1, require_target=True)


@pytest.mark.parametrize("function", [qm.inspect, qm.compress])
def test_unmet_required_budget_raises_with_receipt(function):
    if function is qm.compress and not estimator_is_exact():
        pytest.skip("compress with a budget needs the exact estimator")
    with pytest.raises(qm.BudgetUnmetError) as info:
        function(SPACED_JSON, format="json", target_tokens=1, require_target=True)
    error = info.value
    receipt = error.receipt
    assert type(receipt) is qm.CompressionReport
    assert error.args == (f"token budget unmet: achieved {receipt.compressed_tokens} tokens",)
    assert receipt.raw["budget"]["status"] in ("best_effort", "unreachable")
    assert receipt.raw["budget"]["target_tokens"] == 1


def test_unmet_budget_without_require_target_is_a_result():
    report = qm.inspect(SPACED_JSON, format="json", target_tokens=1)
    assert report.raw["budget"]["status"] in ("best_effort", "unreachable")


def test_met_required_budget_returns_normally():
    report = qm.inspect(SPACED_JSON, format="json", target_tokens=10**6, require_target=True)
    assert report.raw["budget"]["status"] == "met"


def test_catching_quillmere_error_leaves_others_alone():
    for call, error in [
        (lambda: qm.compress(3), TypeError),
        (lambda: qm.inspect(b"{}", target_tokens=-1), OverflowError),
    ]:
        with pytest.raises(error):
            try:
                call()
            except qm.QuillmereError:
                pytest.fail("QuillmereError caught an argument error")
