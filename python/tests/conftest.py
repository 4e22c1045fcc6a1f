import json

import pytest

import quillmere


@pytest.fixture(scope="session")
def qm():
    return quillmere


# A JSON document with white space to remove, so that json_minify applies.
SPACED_JSON = json.dumps(
    {"items": [{"id": i, "name": f"n{i}"} for i in range(5)]}, indent=2
).encode()


@pytest.fixture
def spaced_json():
    return SPACED_JSON


def estimator_is_exact():
    """Whether this build counts tokens exactly (the o200k_base tokenizer)."""
    return quillmere.inspect(b"x").estimator.is_exact
