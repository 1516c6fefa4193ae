# Sourced by the tool's check scripts once their arguments are read: a scratch folder ($work,
# removed on exit; WORK_TEMPLATE names it when the script needs a known place), `fail MESSAGE`,
# which prints MESSAGE and counts it, and `passed MESSAGE`, which prints MESSAGE (the test's pass
# pattern) only when nothing failed and otherwise gives the script a failing status.
# shellcheck shell=bash
work=$(mktemp -d ${WORK_TEMPLATE:-})
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "$1"; failures=$((failures + 1)); }
passed() { [ "$failures" = 0 ] && echo "$1"; }
