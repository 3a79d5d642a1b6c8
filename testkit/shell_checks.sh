# What the shell tests share, sourced by each: strict mode, a scratch folder
# in `work` that is removed on the way out, and a count of failed checks, so
# that one run reports every check that fails.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Counts a failed check and says which.
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Ends the test: says $1 when every check passed; the status says whether they did.
checks_end() {
    ((failures == 0)) && echo "$1"
    ((failures == 0))
}
