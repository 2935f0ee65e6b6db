#!/usr/bin/env bash
# Listeners whose host is a name, on a machine whose hosts file resolves `localhost` to ::1 first
# (as Debian's does) and has a name of both families and one of IPv6 alone. The hosts file takes
# the place of /etc/hosts in a mount namespace of the test's own, so the system's resolver reads
# it and the machine's own file is not touched; skipped (77) where no namespace can be made.
#
# usage: listen_hosts_test.sh WORK_DIR PROGRAM FILTER [PROGRAM FILTER ...]
#   each GoogleTest PROGRAM runs the cases of FILTER with MAVREL_TEST_HOSTS_FILE set
set -uo pipefail

work=${1:?work dir}
shift
rm -rf "$work" && mkdir -p "$work" || exit 1
cat >"$work/hosts" <<'HOSTS'
::1 localhost ip6-localhost ip6-loopback mavrel-both.test mavrel-v6.test
127.0.0.1 localhost mavrel-both.test
HOSTS

if ! unshare -rm sh -c 'mount --bind "$1" /etc/hosts' sh "$work/hosts" 2>"$work/unshare.err"; then
  echo "skipped: cannot put a hosts file in place in a mount namespace (unshare -rm):"
  cat "$work/unshare.err"
  rm -rf "$work"
  exit 77
fi

rc=0
while [ $# -ge 2 ]; do
  program=$1 filter=$2
  shift 2
  echo "--- $(basename "$program") --gtest_filter=$filter"
  MAVREL_TEST_HOSTS_FILE=$work/hosts unshare -rm sh -c \
    'mount --bind "$MAVREL_TEST_HOSTS_FILE" /etc/hosts && exec "$@"' sh \
    "$program" --gtest_filter="$filter" >"$work/out" 2>&1 || rc=1
  cat "$work/out"
  # A filter that matches nothing passes in GoogleTest: here it is a fault of the test.
  grep -q '^\[       OK \]' "$work/out" || { echo "FAILED: no case of $filter ran"; rc=1; }
done
rm -rf "$work"
exit "$rc"
