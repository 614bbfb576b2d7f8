"""Reshapes OTel gen-AI semantic conventions into the vocabulary Sentry renders."""

import base64 as base64
import json as json
from typing import Any as Any
from typing import cast as cast

from sentry_sdk.types import Event as Event
from sentry_sdk.types import Hint as Hint

from vistrel.errors import BeforeSendTransactionError as BeforeSendTransactionError
from vistrel.errors import OnErrorHook as OnErrorHook
from vistrel.errors import _deliver_error as _deliver_error

CONVERTED_GEN_AI_OPERATION_NAME: set[str]
OTEL_INPUT_MESSAGES: str
GEN_AI_ATTRIBUTE_RENAME_MAP: dict[str, str]

def convert_otel_gen_ai_semconv_to_sentry_semconv(
    event: Event | None, hint: Hint, *, on_error: OnErrorHook | None = None
) -> Event | None: ...
def _convert_input_messages(span: dict[str, Any], attributes: dict[str, Any], on_error: OnErrorHook | None) -> None: ...
def _flatten_message(message: Any, on_error: OnErrorHook | None) -> list[dict[str, str]]: ...
def _render_part(part: dict[str, Any], on_error: OnErrorHook | None) -> str | None: ...
def _extract_part_content(part: dict[str, Any]) -> str | None: ...
def _blob_content_size(content: Any) -> int | str: ...
def _rename_gen_ai_attributes(span: dict[str, Any], attributes: dict[str, Any]) -> None: ...
