#!/bin/sh
# vkmcheck against roots laid out here: a working layout passes every check,
# each fault fails with a line naming the path, --help and an unwritable
# report give their exit codes.  Arguments: vkmcheck, build directory.
set -u
check=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vkmcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

export VKM_DATA_ROOT="$work/data" VKM_LOCALE_ROOT="$build/locale" VKM_CONV_DIR="$build/conv/iconv"
layout() {
  rm -rf "$work/data"
  mkdir -p "$work/data/qmgrs" "$work/data/errors" "$work/data/trace" "$work/data/conv/table"
  chmod 0775 "$work/data" "$work/data/qmgrs"
  chmod 1777 "$work/data/errors" "$work/data/trace"
  cp "$build/conv/table/ccsid.tbl" "$work/data/conv/table/"
}

layout
out=$("$check") || fail "a working layout: $out"
[ "$(echo "$out" | grep -c '^ok ')" -eq 9 ] || fail "not one line per check: $out"

# Each fault and the text its line must carry.
while IFS='|' read -r what fault expect; do
  layout
  sh -c "$fault"
  out=$("$check"); rc=$?
  [ $rc -eq 1 ] || fail "$what: exit $rc"
  echo "$out" | grep -q "^FAIL.*$expect" || fail "$what: no line with '$expect' in: $out"
done <<CASES
missing data root|rm -rf "$work/data"|$work/data: No such file
error directory not shared|chmod 0755 "$work/data/errors"|$work/data/errors: mode 0755, needs at least 1777
missing CCSID table|rm "$work/data/conv/table/ccsid.tbl"|$work/data/conv/table/ccsid.tbl: No such file
CASES

VKM_LOCALE_ROOT="$work/none" "$check" | grep -q "^FAIL message catalogue *$work/none/C/LC_MESSAGES/ktl.cat" ||
  fail "missing catalogue"
VKM_CONV_DIR="$work/none" "$check" | grep -q "^FAIL conversion tables *$work/none" ||
  fail "missing conversion tables"

"$check" --help | grep -q "^Usage: vkmcheck" || fail "--help"
"$check" --bogus 2>/dev/null; [ $? -eq 2 ] || fail "an unknown argument is not a usage error"
"$check" >/dev/full 2>/dev/null; [ $? -eq 3 ] || fail "an unwritable report exits 0"
echo "vkmcheck: all cases passed"
