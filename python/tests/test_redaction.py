"""Secret redaction through quillmere.compress: it replaces credentials and
nothing else. A JSON document keeps its keys, its array lengths and its chat
messages; ordinary words stay; keys people paste today are caught."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere as qm

JSON_FORMATS = ["json", "openai_json", "anthropic_json"]

# Made-up credentials in the shapes real ones have.
PROJECT_KEY = "sk-proj-Xk3_9fJ2-aQ7LmN0pR5sT8uV1wY4zB6cD9eF2gH5jK8mN1pQ4rS7tU0vW3xY6zA9bC2dE5"
ANTHROPIC_KEY = (
    "sk-ant-api03-R2d2C3po_Bb8Ee-Kk4Nn7Qq0Tt3Ww6Zz9Cc2Ff5Ii8Ll1Oo4Rr7Uu0Xx3Aa6Dd9Gg2Jj5Mm8Pp1Ss4"
    "Vv7Yy0Bb3Ee6Hh9Kk2Nn5Qq8AA"
)
SERVICE_KEY = "sk-svcacct-Lp9_Qm2-Rn5So8Tp1Uq4Vr7Ws0Xt3Yu6Zv9Aw2Bx5Cy8Dz1"
GITHUB_TOKEN = "ghp_R2d2C3poBb8EeKk4Nn7Qq0Tt3Ww6Zz9Cc2Ff"
SLACK_TOKEN = "xoxb-2048000001-4096000002-R2d2C3poBb8EeKk4Nn7Qq0Tt"
PRIVATE_KEY = (
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oGL1ACZP6q7ToAoGCCqGSM49\n"
    "-----END EC PRIVATE KEY-----"
)
SECRETS = [
    "sk-A1b2C3d4E5f6G7h8I9j0K1l2",
    PROJECT_KEY,
    ANTHROPIC_KEY,
    SERVICE_KEY,
    GITHUB_TOKEN,
    SLACK_TOKEN,
    PRIVATE_KEY,
    "AKIAABCDEFGHIJKLMNOP",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
    "Bearer abc123def456ghi",
    "https://user:pw@host/x",
    "postgres://:pw@db:5432/app",
]


def shape(value):
    """The document with every string value written as "": what redaction
    may not change."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items()}
    if isinstance(value, list):
        return [shape(v) for v in value]
    return "" if isinstance(value, str) else value


def chat(fmt, turns):
    messages = [{"role": role, "content": text} for role, text in turns]
    request = {"model": "m", "messages": messages}
    if fmt == "anthropic_json":
        request["system"] = "be brief"
    return request


# The URL in one string and the at sign in a later one were read as one
# credential: every member and chat turn between them was lost.
REPRODUCERS = {
    "json": {"homepage": "http://example.com", "email": "alice@example.org"},
    "openai_json": chat(
        "openai_json",
        [
            ("user", "http://example.com"),
            ("assistant", "ok"),
            ("user", "admin:pw@host"),
            ("assistant", "noted"),
            ("user", "mail alice@example.org"),
        ],
    ),
}
REPRODUCERS["anthropic_json"] = {**REPRODUCERS["openai_json"], "system": "be brief"}


@pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
@pytest.mark.parametrize("fmt", JSON_FORMATS)
def test_no_member_or_message_is_lost(fmt, indent):
    separators = (",", ":") if indent is None else None
    payload = json.dumps(REPRODUCERS[fmt], indent=indent, separators=separators).encode()
    result = qm.compress(payload, format=fmt)
    assert json.loads(result.payload) == REPRODUCERS[fmt]
    assert "REDACTED" not in result.text
    # Minifying is never rolled back for a secret that no string holds.
    statuses = {t["id"]: t["status"] for t in result.report.raw["transforms"]}
    assert statuses["json_minify"] == ("no_op" if indent is None else "applied")


@pytest.mark.parametrize(
    "text",
    [
        "The bearer of bad news",
        "use a Bearer token",
        "disk-0123456789abcdef01234567",
        "mask-0123456789abcdef01234567",
        "task-0123456789abcdef01234567",
        "apiKeyJSON.stringify.call",
        "xoxo-xoxo-gossip-girl",
        "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C\n-----END PUBLIC KEY-----",
        "https://host?q=a:b@c",
    ],
    ids=[
        "bearer_word",
        "bearer_token_word",
        "disk",
        "mask",
        "task",
        "jwt_prefix_in_word",
        "slack_prefix_in_word",
        "public_key",
        "query_not_userinfo",
    ],
)
def test_ordinary_text_stays(text):
    result = qm.compress(text, format="plain_text")
    assert result.text == text
    assert result.report.status == qm.Status.PASSTHROUGH


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (f"OPENAI_API_KEY={PROJECT_KEY}", "OPENAI_API_KEY=[REDACTED:api_key]"),
        (f"x-api-key: {ANTHROPIC_KEY}", "x-api-key: [REDACTED:api_key]"),
        (f"key {SERVICE_KEY}", "key [REDACTED:api_key]"),
        (f"GH_TOKEN={GITHUB_TOKEN}", "GH_TOKEN=[REDACTED:github_token]"),
        (f"SLACK_BOT_TOKEN={SLACK_TOKEN}", "SLACK_BOT_TOKEN=[REDACTED:slack_token]"),
        (f"key:\n{PRIVATE_KEY}\n", "key:\n[REDACTED:private_key]\n"),
        ("redis://:s3cr3t@cache:6379/0", "redis://[REDACTED-BASIC-AUTH]@cache:6379/0"),
        ("Authorization: Bearer abc", "Authorization: Bearer [REDACTED:bearer_token]"),
        ("token: Bearer abcdef123456", "token: Bearer [REDACTED:bearer_token]"),
    ],
    ids=[
        "openai_project",
        "anthropic",
        "openai_service_account",
        "github",
        "slack",
        "private_key",
        "url_of_any_scheme",
        "authorization_header",
        "bearer_with_digits",
    ],
)
def test_credentials_are_redacted(text, expected):
    result = qm.compress(text, format="plain_text")
    assert result.text == expected
    again = qm.compress(result.text, format="plain_text")
    assert again.text == expected


@pytest.mark.parametrize("fmt", JSON_FORMATS)
def test_escaped_credential_is_redacted_and_keys_stay(fmt):
    secret_key = "Bearer abcdefgh12345"
    content = "https://app:pw@db.example.com/x"
    if fmt == "json":
        document = {secret_key: content, "n": [1, 2]}
    else:
        document = chat(fmt, [("user", content), ("assistant", "ok"), ("user", secret_key)])
    # JSON writers that escape "/" are common; the credential hides behind it.
    payload = json.dumps(document).replace("/", "\\/").encode()
    result = qm.compress(payload, format=fmt)
    out = json.loads(result.payload)
    assert shape(out) == shape(document)
    assert "app:pw@" not in result.text
    if fmt == "json":
        assert list(out) == [secret_key, "n"]
        assert out[secret_key] == "https://[REDACTED-BASIC-AUTH]@db.example.com/x"
    else:
        assert out["messages"][2]["content"] == "Bearer [REDACTED:bearer_token]"


def test_redaction_cannot_be_disabled():
    with pytest.raises(qm.ConfigError) as caught:
        qm.compress(b'{"a":1}', format="json", disable=["secret_redaction"])
    assert str(caught.value) == "secret_redaction cannot be disabled: remove it from 'disable'"


# ---- The property ------------------------------------------------------------

# Pieces that tempt a pattern to run from one string into the next, and the
# credentials themselves.
FRAGMENTS = [
    "http://example.com",
    "alice@example.org",
    "admin:pw@host",
    "Bearer",
    "Authorization:",
    "bearer of",
    ":",
    "@",
    "//",
    "-----BEGIN RSA PRIVATE KEY-----\n",
    "\n-----END RSA PRIVATE KEY-----",
    "sk-",
    "é/",
]
pieces = st.one_of(st.sampled_from(FRAGMENTS + SECRETS), st.text(max_size=4))
strings = st.one_of(
    st.text(max_size=12), st.sampled_from(SECRETS), st.lists(pieces, max_size=4).map("".join)
)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-(10**6), 10**6), strings)
documents = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=5), st.dictionaries(strings, children, max_size=5)
    ),
    max_leaves=25,
)
turns = st.lists(st.tuples(st.sampled_from(["user", "assistant"]), strings), min_size=1, max_size=6)


def assert_secrets_replaced(before, after):
    """Every string value that was exactly a credential is one no more."""
    if isinstance(before, dict):
        for key, value in before.items():
            assert_secrets_replaced(value, after[key])
    elif isinstance(before, list):
        for b, a in zip(before, after):
            assert_secrets_replaced(b, a)
    elif isinstance(before, str) and before in SECRETS:
        assert "[REDACTED" in after and after != before


@settings(max_examples=200, deadline=None)
@given(
    st.sampled_from(JSON_FORMATS),
    documents,
    turns,
    st.sampled_from([None, 1]),
    st.booleans(),
    st.booleans(),
)
def test_redaction_keeps_the_shape(fmt, document, chat_turns, indent, escape_slashes, as_toon):
    if fmt != "json":
        document = chat(fmt, chat_turns)
        document["metadata"] = {"note": chat_turns[0][1]}
    text = json.dumps(document, indent=indent, ensure_ascii=escape_slashes)
    if escape_slashes:
        text = text.replace("/", "\\/")  # "/" occurs only inside strings
    as_toon = as_toon and fmt == "json"
    result = qm.compress(text.encode(), format=fmt, encoding="toon" if as_toon else None)
    decoded = json.loads(qm.decode(result.payload, from_format="toon" if as_toon else fmt))
    assert shape(decoded) == shape(document)
    if fmt != "json":
        assert len(decoded["messages"]) == len(document["messages"])
    assert_secrets_replaced(document, decoded)
