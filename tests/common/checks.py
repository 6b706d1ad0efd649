"""The checks of a test script: each printed as it is made, the failed ones kept."""

FAILURES = []


def check(cond, what):
    """Prints the check's outcome; a failed one is kept in FAILURES. Returns `cond`."""
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def outcome():
    """The script's exit code: 1 when a check failed (saying how many), else 0."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0
