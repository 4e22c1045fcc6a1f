"""A reading guide for the model: what quillmere's frames and markers mean.

The model that receives a compressed payload has never seen quillmere's
frames. `reading_guide` gives one sentence for each kind of frame a payload
holds, in a fixed order, so that the same kinds always give the same text,
byte for byte: put in a system prompt, it keeps a provider's prompt cache
hitting for as long as no new kind of frame turns up.

`add_reading_guide` puts the guide into the system text of a chat request
(an OpenAI system message, Anthropic's `system`) without writing the rest of
the request anew: every other byte stays as compress made it.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import Union

__all__ = ["FRAME_KINDS", "reading_guide", "add_reading_guide"]

_HEADING = "Parts of this conversation are in quillmere's compact forms; read them so:"

# Each kind with its sentence, in the order the guide lists them.
_SENTENCES = {
    "__qm_cols__": (
        '{"__qm_cols__":[names],"__qm_rows__":[[values],...]} is an array of objects, one per '
        "row, whose keys are the column names in order."
    ),
    "__qm_dict__": (
        '{"__qm_dict__":[entries],"__qm_data__":value} is the value with each '
        '{"__qm_ref__":i} replaced by entry i of the list (counted from 0).'
    ),
    "__qm_esc__": '{"__qm_esc__":object} is the object itself, taken as plain data.',
    "__qm_logfold1__": (
        "After a line __qm_logfold1__ comes a folded log: a JSON array of line templates in "
        "which each \\u0000 is a placeholder, then one line per log line holding a template "
        "number (from 0) and the values of its placeholders, separated by spaces."
    ),
    "__qm_logfold2__": (
        "After a line __qm_logfold2__ comes a folded log: a JSON array of line templates in "
        "which each \\u0000 is a placeholder, then one line per log line holding a template "
        "number (from 0) and the values of its placeholders, separated by spaces, or, when it "
        'starts with neither a digit nor "+", the log line as it stands.'
    ),
    "__qm_lines1__": (
        "After a line __qm_lines1__ comes a JSON array of runs [start, count, first, width, "
        "separator], then a text whose lines start to start+count-1 (counted from 0) had "
        "the line numbers first, first+1, ... taken off, each right-aligned to width "
        "characters and followed by the separator."
    ),
    "__qm_refs1__": (
        "After a line __qm_refs1__ comes a JSON array of long words, then a text in which § "
        "and a letter stands for an entry of the array (a-z for 0 to 25, A-Z for 26 to 51) "
        "and §§ for one §."
    ),
    "__qm_toon1__": (
        "After a line __qm_toon1__ comes a JSON value written as TOON: key: value lines, "
        "nesting by indentation, and an array of like objects as key[N]{fields}: followed by "
        "one comma-separated row per line."
    ),
    "__qm_text1__": (
        "After a line __qm_text1__ comes text exactly as it was, whatever it looks like."
    ),
    "$qm_ref": (
        '{"$qm_ref":{"hash":...,"namespace":...}} stands for an item left out to save tokens; '
        "a retrieval tool, when one is offered, gives it back by its hash."
    ),
}

FRAME_KINDS: tuple[str, ...] = tuple(_SENTENCES)

# Keys that appear only together with a kind's own name.
_ALIASES = {"__qm_rows__": "__qm_cols__", "__qm_data__": "__qm_dict__", "__qm_ref__": "__qm_dict__"}


def _kinds_in(payload: Union[bytes, bytearray, memoryview, str]) -> set[str]:
    # A kind's name stands in the payload wherever one of its frames does: as
    # a key, a header line, or escaped inside a JSON string of a chat request.
    if isinstance(payload, str):
        return {kind for kind in FRAME_KINDS if kind in payload}
    data = bytes(payload)
    return {kind for kind in FRAME_KINDS if kind.encode() in data}


def _kinds_named(names: Iterable[str]) -> set[str]:
    kinds = set()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"frame kinds are str, not {type(name).__name__}")
        kind = _ALIASES.get(name, name)
        if kind not in _SENTENCES:
            known = ", ".join(FRAME_KINDS)
            raise ValueError(f"unknown frame kind {name!r}; expected one of {known}")
        kinds.add(kind)
    return kinds


def reading_guide(payload_or_kinds: Union[bytes, bytearray, memoryview, str, Iterable[str]]) -> str:
    """The reading guide for a payload (bytes or str: the kinds it holds), or
    for an iterable of kind names (those of FRAME_KINDS, or the keys
    "__qm_rows__", "__qm_data__", "__qm_ref__" for the frames they belong
    to). A heading line, then one line per kind, in the order of FRAME_KINDS;
    the empty string when there is no kind. The text depends only on the set
    of kinds."""
    if isinstance(payload_or_kinds, (bytes, bytearray, memoryview, str)):
        kinds = _kinds_in(payload_or_kinds)
    else:
        kinds = _kinds_named(payload_or_kinds)
    if not kinds:
        return ""
    return "\n".join([_HEADING] + [f"- {_SENTENCES[k]}" for k in FRAME_KINDS if k in kinds])


# --- into a chat request --------------------------------------------------------


def add_reading_guide(request: bytes, format: str) -> bytes:
    """The chat request with the reading guide of its frames added once to its
    system text: for "openai_json" a system message after the leading system
    and developer messages, for "anthropic_json" a text block at the end of
    `system` (or the text appended to a `system` string, or a new `system`).
    The request as it is when it holds no frame, already holds its guide, or
    is not a chat request of that shape. Only the inserted bytes are new."""
    guide = reading_guide(request)
    if not guide:
        return request
    literal = json.dumps(guide, ensure_ascii=False)
    try:
        text = request.decode("utf-8")
        if literal[1:-1] in text:
            return request
        opening = _start(text)
        members = {key: (start, end) for key, start, end in _children(text, opening)}
        if format == "openai_json":
            text = _add_system_message(text, members, literal)
        elif format == "anthropic_json":
            text = _add_to_system(text, opening, members, literal)
    except (UnicodeDecodeError, ValueError):  # no JSON object: nothing to add to
        return request
    return text.encode("utf-8")


def _add_system_message(text: str, members: dict, literal: str) -> str:
    if "messages" not in members:
        return text
    start, end = members["messages"]
    if text[start] != "[":
        return text
    at = start + 1  # after the leading system and developer messages
    for _, item_start, item_end in _children(text, start):
        item = _DECODER.decode(text[item_start:item_end])
        if not isinstance(item, dict) or item.get("role") not in ("system", "developer"):
            break
        at = item_end
    message = '{"role":"system","content":' + literal + "}"
    if at == start + 1:
        empty = text[at:end - 1].strip() == ""
        return text[:at] + message + ("" if empty else ",") + text[at:]
    return text[:at] + "," + message + text[at:]


def _add_to_system(text: str, opening: int, members: dict, literal: str) -> str:
    if "system" not in members:
        at = opening + 1
        return text[:at] + '"system":' + literal + ("," if members else "") + text[at:]
    start, end = members["system"]
    if text[start] == '"':
        # A string: the guide joins its end, after an empty line.
        return text[: end - 1] + "\\n\\n" + literal[1:] + text[end:]
    if text[start] == "[":
        block = '{"type":"text","text":' + literal + "}"
        empty = text[start + 1 : end - 1].strip() == ""
        return text[: end - 1] + ("" if empty else ",") + block + text[end - 1 :]
    return text


# The spans of a container's direct children, so that a request can be added
# to without being written anew (which could change how its numbers are
# spelled). The standard library's decoder finds where each value ends;
# numbers are kept as text, so no spelling can trouble it.

_WHITE = " \t\r\n"
_DECODER = json.JSONDecoder(parse_int=str, parse_float=str, parse_constant=str)


def _start(text: str) -> int:
    at = _skip(text, 0)
    if at >= len(text) or text[at] != "{":
        raise ValueError("not a JSON object")
    return at


def _skip(text: str, at: int) -> int:
    while at < len(text) and text[at] in _WHITE:
        at += 1
    return at


def _children(text: str, start: int):
    """(key or None, value start, value end) of each child of the object or
    array that starts at `start`; ValueError for text that is no JSON."""
    is_object = text[start] == "{"
    at = _skip(text, start + 1)
    if at < len(text) and text[at] in "]}":
        return
    while at < len(text):
        key = None
        if is_object:
            key, key_end = _DECODER.raw_decode(text, at)
            at = _skip(text, key_end)
            if at >= len(text) or text[at] != ":":
                raise ValueError("expected ':'")
            at = _skip(text, at + 1)
        end = _DECODER.raw_decode(text, at)[1]
        yield key, at, end
        at = _skip(text, end)
        if at >= len(text) or text[at] in "]}":
            return
        if text[at] != ",":
            raise ValueError("expected ','")
        at = _skip(text, at + 1)
