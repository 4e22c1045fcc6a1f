"""count_tokens and count_tokens_batch: exact o200k_base counts, held against
tiktoken, for str and bytes-like texts, and the same counts reports carry."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corpus
import quillmere as qm

PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Text that exercises the pre-tokenizer: words, digits, punctuation, spaces
# and new lines, contractions, scripts and marks, emoji, special tokens.
atoms = st.one_of(
    st.text(max_size=12),
    st.sampled_from(
        [
            " ",
            "  ",
            "\n",
            "\r\n",
            "\t",
            "'s",
            "'LL",
            "123456",
            "<|endoftext|>",
            "<|endofprompt|>",
            "\u0301",
            "\u4e00\u6587",
            "\U0001f600",
            "\xa0",
            '{"a": [1, 2]}',
        ]
    ),
)
texts = st.lists(atoms, max_size=30).map("".join)
bad_bytes = st.sampled_from([b"\xff", b"\x80", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf8\x88"])
byte_texts = st.lists(
    st.one_of(texts.map(str.encode), bad_bytes, st.binary(max_size=6)), max_size=12
).map(b"".join)


@PROPERTY
@given(texts)
def test_str_counts_like_tiktoken(tiktoken_count, text):
    assert qm.count_tokens(text) == tiktoken_count(text)
    assert qm.count_tokens(text.encode()) == qm.count_tokens(text)


@PROPERTY
@given(byte_texts)
def test_bytes_count_like_tiktoken_after_replacement(tiktoken_count, data):
    assert qm.count_tokens(data) == tiktoken_count(data)


@PROPERTY
@given(st.lists(st.one_of(texts, byte_texts), max_size=20))
def test_batch_counts_each_text_in_order(tiktoken_count, batch):
    assert qm.count_tokens_batch(batch) == [tiktoken_count(t) for t in batch]


@pytest.mark.parametrize("path", corpus.params())
def test_corpus_file_counts_like_tiktoken(tiktoken_count, path):
    data = path.read_bytes()
    assert qm.count_tokens(data) == tiktoken_count(data)


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, list, str],
    ids=["bytes", "bytearray", "memoryview", "list-of-ints", "str"],
)
def test_every_payload_form_counts_the_same(make):
    text = "Grüße, world! <|endoftext|> 12345"
    data = text.encode()
    arg = text if make is str else make(data)
    assert qm.count_tokens(arg) == qm.count_tokens(data)
    assert qm.count_tokens_batch([arg]) == [qm.count_tokens(data)]


def test_the_count_is_the_count_a_report_carries():
    text = b"plain words, and numbers 3.14159 with\n  indentation and \xff a bad byte"
    report = qm.inspect(text, format="plain_text")
    assert report.original_tokens == qm.count_tokens(text)


@pytest.mark.parametrize("arg", [None, 5, 1.5, ["a"]], ids=["none", "int", "float", "list-of-str"])
def test_what_is_no_text_is_refused(arg):
    with pytest.raises(TypeError) as info:
        qm.count_tokens(arg)
    assert info.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(TypeError):
        qm.count_tokens_batch(["fine", arg])


def test_batch_takes_any_iterable_and_passes_its_errors_on():
    assert qm.count_tokens_batch(iter(())) == []
    assert qm.count_tokens_batch(t for t in ("a b", "c")) == [2, 1]

    def broken():
        yield "ok"
        raise KeyError("from the iterable")

    with pytest.raises(KeyError, match="from the iterable"):
        qm.count_tokens_batch(broken())
    with pytest.raises(TypeError, match="not iterable"):
        qm.count_tokens_batch(5)


def test_large_texts_count_like_tiktoken(tiktoken_count):
    # Above the size at which the call lets other threads run.
    text = "The quick brown fox, 42 times.\n" * 2000 + "\u4e00" * 5000
    assert qm.count_tokens(text) == tiktoken_count(text)
    assert qm.count_tokens_batch([text, text[:10]]) == [
        tiktoken_count(text),
        tiktoken_count(text[:10]),
    ]
