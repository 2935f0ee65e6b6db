#!/usr/bin/env bash
# The set-up's two package lists (scripts/install-deps.sh): what `make run` installs holds what
# running and the README's examples need and none of the test tool chain, the database server
# or the browser; what `make test` installs holds both. Then `make run`'s build is configured as
# the Makefile does it with GoogleTest, GoogleMock and Google Benchmark taken out of CMake's
# reach, as on a machine without the test packages, and no step of the runtime's build uses
# a test package.
#
# usage: install_deps_test.sh WORK_DIR SOURCE_DIR
set -uo pipefail

work=${1:?work dir} src=${2:?source dir}
script=$src/scripts/install-deps.sh
rm -rf "$work" && mkdir -p "$work" || exit 1

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }
expect() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }

bash "$script" list run >"$work/run.list" 2>"$work/run.err"
expect "the run list is printed" '[ $? = 0 ] && [ -s "$work/run.list" ]'
bash "$script" list test >"$work/test.list" 2>"$work/test.err"
expect "the test list is printed" '[ $? = 0 ] && [ -s "$work/test.list" ]'
has() { grep -qx "$2" "$work/$1.list"; }

# package            run  test why
while read -r package in_run in_test why; do
  expect "$package ($why): run list $in_run, test list $in_test" \
    '{ [ "$in_run" = yes ] && has run "$package" || { [ "$in_run" = no ] && ! has run "$package"; }; } &&
     { [ "$in_test" = yes ] && has test "$package" || { [ "$in_test" = no ] && ! has test "$package"; }; }'
done <<'TABLE'
curl                 yes  yes  the README's examples
python3              yes  yes  examples and plug ins
python3-venv         yes  yes  Python plug ins
build-essential      yes  yes  the runtime's build
cmake                yes  yes  the runtime's build
nodejs               yes  yes  the console's build
libcurl4-openssl-dev yes  yes  the runtime's build
postgresql           no   yes  the tests' database server
clang-16             no   yes  the sanitized test build
libclang-rt-16-dev   no   yes  the sanitized test build
llvm-16              no   yes  the sanitizers' symbolizer
libgtest-dev         no   yes  the tests
libgmock-dev         no   yes  the tests
libbenchmark-dev     no   yes  the benchmarks
wrk                  no   yes  the benchmarks
chromium             no   yes  the console's browser tests
fonts-noto-cjk       no   yes  the console's browser tests
TABLE
expect "every package of the run list is in the test list" \
  '[ -z "$(grep -vxF -f "$work/test.list" "$work/run.list")" ]'
bash "$script" list nothing >/dev/null 2>&1
expect "an unknown list is refused" '[ $? = 2 ]'

# What the set-up says it installed is what apt put in: the packages it asked for and those
# they pulled in. dpkg, apt and sudo are fakes over a list of installed names; the copy of the
# script picks a Node.js that is there and runs nothing else.
fake=$work/fake
mkdir -p "$fake/bin" "$fake/scripts"
cp "$script" "$fake/scripts/install-deps.sh"
printf '#!/bin/sh\necho /bin/true\n' >"$fake/scripts/select-node.sh"
bash "$script" list run | grep -vx -e curl -e sqlite3 >"$fake/installed"
cat >"$fake/bin/dpkg-query" <<FAKE
#!/usr/bin/env bash
# -W -f=FORMAT [NAME]
fmt=\${2#-f=}
while read -r p; do
  if [ -z "\${3:-}" ] || [ "\$p" = "\$3" ]; then
    out=\${fmt//'\${Status}'/install ok installed}; out=\${out//'\${Package}'/\$p}; printf "\$out"
  fi
done <"$fake/installed"
FAKE
cat >"$fake/bin/apt-get" <<FAKE
#!/usr/bin/env bash
[ "\$1" = install ] || exit 0
shift
while [ \$# -gt 0 ]; do
  case "\$1" in
    -o) shift ;;
    -*) ;;
    *) printf '%s\\n' "\$1" "\$1-dependency" >>"$fake/installed" ;;
  esac
  shift
done
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$fake/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/npm"
chmod +x "$fake/bin/"* "$fake/scripts/select-node.sh"
PATH="$fake/bin:$PATH" bash "$fake/scripts/install-deps.sh" run >"$work/fake.out" 2>&1
expect "the set-up installs what is missing" '[ $? = 0 ] && grep -q "installing curl sqlite3" "$work/fake.out"'
expect "the count it gives is what apt put in" \
  'grep -qx "install-deps: installed 4 packages (2 asked for and what they need)" "$work/fake.out"'
[ $failed = 0 ] || cat "$work/fake.out"

# `make run`'s configure step, as the Makefile runs it, into a folder of the test's own.
disable="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON"
disable="$disable -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
make -s -C "$src" BUILD_REL="$work/rel" CMAKE_GEN="-G Ninja $disable" "$work/rel/build.ninja" \
  >"$work/configure.log" 2>&1
expect "make run's build configures without GoogleTest, GoogleMock and Google Benchmark" \
  '[ $? = 0 ] && [ -f "$work/rel/build.ninja" ]'
[ -f "$work/rel/build.ninja" ] || tail -20 "$work/configure.log"
# Every command that building the runtime runs: none names a test package's headers, libraries
# or tools.
ninja -C "$work/rel" -t commands cmd/mavrel/mavrel >"$work/commands" 2>&1
expect "the runtime's build has its steps" '[ $? = 0 ] && grep -q "cmd/mavrel" "$work/commands"'
expect "no step of the runtime's build uses a test package" \
  '! grep -Eiq "gtest|gmock|benchmark|clang|llvm-16|chromium" "$work/commands"'

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] || exit 1
rm -rf "$work"
