#!/usr/bin/env bash
# Checks that the executables of a plain release build carry no test method and no test seam: the symbol
# tables hold none of the test-only functions, and the headless program refuses the test methods as
# unknown.
# Usage: scripts/check_release.sh <build tree>   (its bin/ folder is checked)
set -euo pipefail
tree=${1:?build tree}
status=0
for exe in "$tree/bin/quorrel" "$tree/bin/quorrel-headless" "$tree/bin/quorrel-service"; do
  if [[ ! -x $exe ]]; then
    echo "$exe: missing" >&2
    status=1
    continue
  fi
  symbols=$(nm -C "$exe")
  # A stripped binary would pass the search below whatever it holds; insist on the symbol table first.
  if ! grep -q 'qrl::net::connectAllowed' <<<"$symbols"; then
    echo "$exe: no symbol table to check" >&2
    status=1
    continue
  fi
  seams=$(grep -E 'ForTesting|registerTestMethods|applicationDownloadOptions' <<<"$symbols" || true)
  if [[ -n $seams ]]; then
    echo "$exe: test seams compiled in, for example:" >&2
    head -3 <<<"$seams" | cut -c1-150 >&2
    status=1
  fi
  # The window's test-only event flood is switched on by an environment variable, so its name is in
  # the executable's data wherever the flood is compiled in, inlined or not. Test method names kept as
  # text are caught here too (short ones may be built from immediates instead; the call check below
  # covers those for the headless program, registerTestMethods above for both).
  names=$(grep -aoE 'Debug(Emit|Fail|Copy|Save|AutomationMinute)|QRL_TEST_EVENT_FLOOD' "$exe" | sort -u || true)
  if [[ -n $names ]]; then
    echo "$exe: test-only names in the executable: $(tr '\n' ' ' <<<"$names")" >&2
    status=1
  fi
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
methods=(DebugEmit DebugFail DebugCopy DebugSave DebugAutomationMinute)
calls=""
for i in "${!methods[@]}"; do
  calls+="{\"id\":$((i + 1)),\"method\":\"${methods[$i]}\",\"args\":[\"x\",\"y\"]}"$'\n'
done
replies=$(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  timeout 60 "$tree/bin/quorrel-headless" --stdio --save-dir "$home" <<<"$calls" | grep '^{"id":' || true)
for i in "${!methods[@]}"; do
  method=${methods[$i]}
  reply=$(grep -F "{\"id\":$((i + 1))," <<<"$replies" || echo "no reply")
  if [[ $reply != "{\"id\":$((i + 1)),\"error\":\"unknown method \\\"$method\\\"\"}" ]]; then
    echo "quorrel-headless answers $method: $reply" >&2
    status=1
  fi
done
exit $status
