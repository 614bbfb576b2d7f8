"""Whether the suite runs against the AddressSanitizer and
UndefinedBehaviorSanitizer build (`make sanitize` sets VISTREL_SANITIZER=1)."""

import os

UNDER_SANITIZER = os.environ.get("VISTREL_SANITIZER") == "1"
