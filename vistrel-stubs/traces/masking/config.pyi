"""Declarative masking policy for span attributes."""

import logging
import re
from collections.abc import Callable
from dataclasses import dataclass
from enum import Enum
from typing import ClassVar, Final, Literal

from vistrel.errors import MaskingConfigError as MaskingConfigError

logger: logging.Logger

@dataclass(frozen=True, kw_only=True)
class MaskingRule:
    name: str
    pattern: str
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, kw_only=True)
class CompiledMaskingRule:
    name: str
    pattern: re.Pattern[str]
    placeholder: str
    @classmethod
    def from_masking_rule(cls, rule: MaskingRule) -> CompiledMaskingRule: ...

class BuiltInMaskingRule:
    PRIVATE_KEY_BLOCK: ClassVar[MaskingRule]
    AUTHORIZATION_HEADER: ClassVar[MaskingRule]
    BEARER_TOKEN: ClassVar[MaskingRule]
    BASIC_CREDENTIALS: ClassVar[MaskingRule]
    AWS_SECRET_KEY: ClassVar[MaskingRule]
    AWS_SIGV4_QS: ClassVar[MaskingRule]
    AWS_ACCESS_KEY_ID: ClassVar[MaskingRule]
    GITHUB_PAT_FINE: ClassVar[MaskingRule]
    GITHUB_PAT_CLASSIC: ClassVar[MaskingRule]
    GOOGLE_OAUTH_SECRET: ClassVar[MaskingRule]
    GOOGLE_API_KEY: ClassVar[MaskingRule]
    OPENAI_KEY: ClassVar[MaskingRule]
    ANTHROPIC_KEY: ClassVar[MaskingRule]
    OPENROUTER_KEY: ClassVar[MaskingRule]
    E2B_KEY: ClassVar[MaskingRule]
    SLACK_TOKEN: ClassVar[MaskingRule]
    HUGGINGFACE_TOKEN: ClassVar[MaskingRule]
    JWT: ClassVar[MaskingRule]
    FERNET_TOKEN: ClassVar[MaskingRule]
    FERNET_B64_WRAPPED: ClassVar[MaskingRule]
    CONN_STRING_CREDS: ClassVar[MaskingRule]
    GENERIC_CREDENTIAL_KV: ClassVar[MaskingRule]
    ID_NPWP: ClassVar[MaskingRule]
    ID_NIK_CONTEXT: ClassVar[MaskingRule]
    EMAIL: ClassVar[MaskingRule]
    ID_MOBILE: ClassVar[MaskingRule]
    CARD_LIKE_LUHN: ClassVar[MaskingRule]
    IPV4: ClassVar[MaskingRule]

DEFAULT_RULES: Final[tuple[MaskingRule, ...]]

@dataclass(frozen=True, kw_only=True)
class DenyFields:
    fields: tuple[str, ...] = ()
    mask: str = "[Redacted]"

@dataclass(frozen=True, kw_only=True)
class CompiledDenyFields:
    fields: tuple[re.Pattern[str], ...]
    mask: str
    @classmethod
    def from_deny_fields(cls, deny_fields: DenyFields) -> CompiledDenyFields: ...

EMPTY_DENY_FIELDS: Final[DenyFields]

class MaskingMode(Enum):
    FAIL_CLOSED = "fail_closed"
    FAIL_OPEN = "fail_open"

@dataclass(frozen=True, kw_only=True)
class MaskingPatternSource:
    kind: Literal["rule", "deny_field"]
    pattern: str

@dataclass(frozen=True, kw_only=True)
class MaskingFailureGroup:
    source: MaskingPatternSource | None
    error_type: str
    error_message: str
    count: int
    exception: BaseException

@dataclass(frozen=True, kw_only=True)
class MaskingReport:
    mode: MaskingMode
    groups: tuple[MaskingFailureGroup, ...]
    @property
    def total_failures(self) -> int: ...

OnReportHook = Callable[[MaskingReport], None]

def masking_config_default_on_report(report: MaskingReport) -> None: ...

@dataclass(frozen=True, kw_only=True)
class MaskingConfig:
    rules: tuple[MaskingRule, ...] = ...
    deny_fields: DenyFields = ...
    mode: MaskingMode = ...
    on_report: OnReportHook | None = ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, kw_only=True)
class CompiledMaskingConfig:
    rules: tuple[CompiledMaskingRule, ...]
    deny_fields: CompiledDenyFields
    mode: MaskingMode
    on_report: OnReportHook | None
    @classmethod
    def from_masking_config(cls, config: MaskingConfig) -> CompiledMaskingConfig: ...

DEFAULT_MASKING_CONFIG: Final[MaskingConfig]
