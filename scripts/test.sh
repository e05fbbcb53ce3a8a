#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing (scripts/deps.sh for building, then
# scripts/test-deps.sh for the tests' own tools), builds, and runs the whole
# test suite in three passes, each its own build directory:
#
#   build/       unit and end-to-end tests against the real binary on a
#                loopback port, the browser test, each fuzz target for a
#                bounded time;
#   build-asan/  the same unit and end-to-end tests with AddressSanitizer and
#                UndefinedBehaviorSanitizer (no browser test, no fuzzers: the
#                fuzzers carry both sanitizers already);
#   build-tsan/  the unit tests and the concurrency end-to-end tests with
#                ThreadSanitizer.
#
# and then, as root, scripts/package-test.sh: the Debian package installed
# with apt in a clean Debian 12 root and run there, also as its systemd unit.
#
# QUICK=1 runs the first pass only, for a quick check while developing; CI
# runs everything. Further arguments go to every ctest run (e.g. -R e2e).
# Every pass runs even when an earlier one failed; the exit status is
# non-zero if any did.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

failed=()
# Set-up first: everything the tests use is installed before the build is
# configured (it looks for GoogleTest and clang) and before any test runs.
scripts/test-deps.sh build
scripts/build.sh -DBUILD_TESTING=ON -DBUILD_FUZZERS=ON
(cd build && ctest --output-on-failure -j"$(nproc)" "$@") || failed+=(build)

if [ "${QUICK:-0}" = 1 ]; then
  echo "test: QUICK=1, sanitizer passes skipped" >&2
else
  opensslRoot=$(scripts/deps.sh | tail -n 1)
  # The static OpenSSL is not instrumented: ASan still checks every access
  # our code makes to its buffers, TSan sees its locks (it intercepts
  # pthreads) but not its own memory accesses.
  sanitizerPass() {
    local dir=$1 flags=$2
    shift 2
    echo "test: $dir ($flags)" >&2
    cmake -S . -B "$dir" -DOPENSSL_ROOT_DIR="$opensslRoot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=ON -DBUILD_FUZZERS=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null &&
      cmake --build "$dir" -j"$(nproc)" &&
      (cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@")
  }
  sanitizerPass build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" "$@" ||
    failed+=(build-asan)
  sanitizerPass build-tsan "-fsanitize=thread" "$@" || failed+=(build-tsan)

  # The Debian package built from build/, installed with apt in a clean
  # Debian 12 root and run there, also as its systemd unit (about a minute).
  if [ "$(id -u)" = 0 ]; then
    scripts/package-test.sh || failed+=(package-test)
  else
    echo "test: package test skipped: it needs root (chroot, mmdebstrap, systemd-nspawn)" >&2
  fi
fi

if ((${#failed[@]})); then
  echo "test: FAILED in ${failed[*]}" >&2
  exit 1
fi
echo "test: all passes succeeded" >&2
