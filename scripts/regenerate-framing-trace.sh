#!/usr/bin/env bash
# Rewrites tests/comm/framing/framing_session.trace from a run of the session trace test. Only for
# a change of the framing's or the streams' log lines that is meant: review the diff before
# committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TRELK_BUILD_DIR:-build-test}
cmake --build "$build" -j4 --target trelk_framing_tests
(cd "$build/tests" && TRELK_REGENERATE_TRACE=1 ./trelk_framing_tests --gtest_filter='FramingSessionTrace.*')
git --no-pager diff --stat -- tests/comm/framing/framing_session.trace
