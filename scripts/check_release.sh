#!/usr/bin/env bash
# Checks that the executables of a plain release build carry no test method and no test seam: the symbol
# tables hold none of the test-only functions, and the headless program refuses the test methods as
# unknown.
# Usage: scripts/check_release.sh <build tree>   (its bin/ folder is checked)
set -euo pipefail
tree=${1:?build tree}
status=0
for exe in "$tree/bin/quorrel" "$tree/bin/quorrel-headless"; do
  symbols=$(nm -C "$exe")
  # A stripped binary would pass the search below whatever it holds; insist on the symbol table first.
  if ! grep -q 'qrl::net::connectAllowed' <<<"$symbols"; then
    echo "$exe: no symbol table to check" >&2
    status=1
    continue
  fi
  if grep -E 'ForTesting|registerTestMethods|applicationDownloadOptions' <<<"$symbols"; then
    echo "$exe: test seams compiled in" >&2
    status=1
  fi
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
calls=""
for method in DebugEmit DebugFail DebugCopy DebugSave; do
  calls+="{\"id\":1,\"method\":\"$method\",\"args\":[\"x\",\"y\"]}"$'\n'
done
replies=$(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  timeout 20 "$tree/bin/quorrel-headless" --stdio <<<"$calls" | grep '"id":1' || true)
for method in DebugEmit DebugFail DebugCopy DebugSave; do
  if ! grep -qF "\"error\":\"unknown method \\\"$method\\\"\"" <<<"$replies"; then
    echo "quorrel-headless answers $method: $(grep -F "$method" <<<"$replies" || echo 'no reply')" >&2
    status=1
  fi
done
exit $status
