"""What the case tests of the repository's check scripts share: the verdict on one case."""

import sys


def failed(what, status, report, want_status, want_line):
    """Whether a case's run missed its expected exit status or report line (printing why)."""
    if status == want_status and want_line in report:
        return False
    print(f"FAIL: {what}: status {status}, wanted {want_status} and a line with {want_line!r}; "
          f"report:\n{report}", file=sys.stderr)
    return True
