"""Type information for the quillmere extension module."""

import os
from collections.abc import Iterable, Sequence
from typing import Any, ClassVar, SupportsFloat, SupportsIndex, final

from quillmere.guide import reading_guide as reading_guide
from quillmere.retrieval_tool import handle_retrieval_call as handle_retrieval_call
from quillmere.retrieval_tool import retrieval_tool as retrieval_tool

__all__ = [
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
    "decode",
    "retrieve",
    "count_tokens",
    "count_tokens_batch",
    "retrieval_tool",
    "handle_retrieval_call",
    "reading_guide",
]

# Enumerations: members are singletons, equal only to themselves, unordered
# and unhashable; int(member) gives the member's code.

@final
class Preset:
    CONSERVATIVE: ClassVar[Preset]
    BALANCED: ClassVar[Preset]
    AGGRESSIVE: ClassVar[Preset]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class InputFormat:
    AUTO: ClassVar[InputFormat]
    OPENAI_JSON: ClassVar[InputFormat]
    ANTHROPIC_JSON: ClassVar[InputFormat]
    JSON: ClassVar[InputFormat]
    PLAIN_TEXT: ClassVar[InputFormat]
    COMMAND_OUTPUT: ClassVar[InputFormat]
    GIT_DIFF: ClassVar[InputFormat]
    OPENAI_RESPONSES_JSON: ClassVar[InputFormat]
    GEMINI_JSON: ClassVar[InputFormat]
    DETECT: ClassVar[InputFormat]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Encoding:
    JSON: ClassVar[Encoding]
    TOON: ClassVar[Encoding]
    AUTO: ClassVar[Encoding]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Status:
    COMPRESSED: ClassVar[Status]
    PASSTHROUGH: ClassVar[Status]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class TaskScope:
    ALL: ClassVar[TaskScope]
    GENERAL: ClassVar[TaskScope]
    CODE_REVIEW: ClassVar[TaskScope]
    CHANGE_SUMMARY: ClassVar[TaskScope]
    DEBUGGING: ClassVar[TaskScope]
    GENERATION: ClassVar[TaskScope]
    API_OVERVIEW: ClassVar[TaskScope]
    RETRIEVAL_QA: ClassVar[TaskScope]
    AGENT_HISTORY: ClassVar[TaskScope]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class PruningPolicy:
    def __new__(
        cls,
        keep_ratio: SupportsFloat | SupportsIndex | None = None,
        preserve_paths: Sequence[str] | None = None,
        retrieval_store: str | os.PathLike[str] | None = None,
        retrieval_namespace: str | None = None,
        *,
        retrieval_ttl_seconds: SupportsIndex | None = None,
    ) -> PruningPolicy: ...
    @property
    def keep_ratio(self) -> float | None: ...
    @property
    def preserve_paths(self) -> list[str]: ...
    @property
    def retrieval_ttl_seconds(self) -> int | None: ...

@final
class CompactionPolicy:
    """Session compaction: old tool results are filed in the retrieval store and
    replaced by stubs that name a short handle (see the README)."""
    def __new__(
        cls,
        *,
        keep_recent_turns: SupportsIndex = 1,
        min_result_tokens: SupportsIndex = 400,
        step: SupportsIndex = 1,
        head_lines: SupportsIndex = 3,
        tail_lines: SupportsIndex = 3,
        dedupe: bool = True,
        retrieval_store: str | os.PathLike[str] | None = None,
        retrieval_namespace: str | None = None,
        retrieval_ttl_seconds: SupportsIndex | None = None,
    ) -> CompactionPolicy: ...
    @property
    def keep_recent_turns(self) -> int: ...
    @property
    def min_result_tokens(self) -> int: ...
    @property
    def step(self) -> int: ...
    @property
    def head_lines(self) -> int: ...
    @property
    def tail_lines(self) -> int: ...
    @property
    def dedupe(self) -> bool: ...
    @property
    def retrieval_store(self) -> str | None: ...
    @property
    def retrieval_namespace(self) -> str: ...
    @property
    def retrieval_ttl_seconds(self) -> int | None: ...

@final
class EstimatorInfo:
    @property
    def backend(self) -> str: ...
    @property
    def model(self) -> str | None: ...
    @property
    def is_exact(self) -> bool: ...

@final
class CompressionReport:
    @property
    def schema_version(self) -> str: ...
    @property
    def original_tokens(self) -> int: ...
    @property
    def compressed_tokens(self) -> int: ...
    @property
    def saved_tokens(self) -> int: ...
    @property
    def savings_ratio(self) -> float: ...
    @property
    def savings_pct(self) -> float: ...
    @property
    def estimator(self) -> EstimatorInfo: ...
    @property
    def status(self) -> Status: ...
    @property
    def preset(self) -> str: ...
    @property
    def format(self) -> str: ...
    @property
    def task_scope(self) -> str: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def raw(self) -> dict[str, Any]:
        """Full report, structurally converted to a plain Python dict. The fields above are
        the subset promoted to first-class attributes;
        everything else -- `quality`, `budget`, `cache`, `retrieval`, `transforms`, etc. --
        is available here rather than modeled as another dozen pyclasses."""

@final
class CompressionResult:
    @property
    def payload(self) -> bytes: ...
    @property
    def report(self) -> CompressionReport: ...
    @property
    def text(self) -> str: ...
    def saved_pct(self) -> float: ...

class QuillmereError(Exception): ...
class InvalidInputError(QuillmereError): ...
class SafetyError(QuillmereError): ...
class EstimatorError(QuillmereError): ...
class ConfigError(QuillmereError): ...
class InternalError(QuillmereError): ...
class RetrievalError(QuillmereError): ...

class BudgetUnmetError(QuillmereError):
    # Set on the instances that compress and inspect raise.
    receipt: CompressionReport

# A defect of the module itself (never of the arguments) is raised as
# quillmere.InternalDefect, which derives from BaseException directly and is
# not a module attribute.

_PayloadArg = bytes | bytearray | str | Sequence[int]

def compress(
    payload: _PayloadArg,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
    enable: Iterable[str] | None = None,
    disable: Iterable[str] | None = None,
    task_scope: TaskScope | str | None = None,
    experimental: bool = False,
    protect_last_user_message: bool = True,
    raw_capture: bool = False,
    keep_tools: Iterable[str] | None = None,
    user_observations: bool = False,
    compaction: CompactionPolicy | None = None,
) -> CompressionResult: ...
def inspect(
    payload: _PayloadArg,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: SupportsIndex | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
    enable: Iterable[str] | None = None,
    disable: Iterable[str] | None = None,
    task_scope: TaskScope | str | None = None,
    experimental: bool = False,
    protect_last_user_message: bool = True,
    raw_capture: bool = False,
    keep_tools: Iterable[str] | None = None,
    user_observations: bool = False,
    compaction: CompactionPolicy | None = None,
) -> CompressionReport: ...
def decode(
    payload: _PayloadArg, *, from_format: str = "auto", max_output: int | None = None
) -> bytes:
    """from_format: "auto", "json", "toon", "text", a chat format ("openai_json",
    "anthropic_json", "openai_responses_json", "gemini_json": a request of that API whose
    compressed tool results are restored), or "detect" (the output of compress with
    InputFormat.DETECT: its format detected again, text without a frame header given back
    as it is)."""

def retrieve(
    reference: object,
    *,
    retrieval_store: str | os.PathLike[str] | None = None,
    namespace: str | None = None,
) -> bytes:
    """Restore bytes by raw SHA-256 hash, short handle (`qm:` and 15 digits), legacy text
    marker, or serialized JSON `$qm_ref` marker.
    An explicit `namespace` overrides a namespace embedded in a marker."""

def count_tokens(text: _PayloadArg, /) -> int:
    """Exact o200k_base tokens in a str or bytes (invalid UTF-8 counts as U+FFFD; special
    tokens are allowed)."""

def count_tokens_batch(texts: Iterable[_PayloadArg], /) -> list[int]:
    """count_tokens of each text of an iterable, in order, as a list."""
