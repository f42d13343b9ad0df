#!/usr/bin/env bash
# Drives the command harness from a shell the way a person checking storage by hand would: pick a
# parent, create, save, journal, store and read, and a few refusals. Usage: tavlo_command_check.sh HARNESS
set -euo pipefail
harness=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parent" "$work/config"
case_dir="$work/parent/Case- 1"
snap='{\"activeWorkspaceId\":1,\"workspaces\":[{\"id\":1,\"snapshot\":\"{}\"}]}'

answers=$("$harness" --config-root "$work/config" --choose "$work/parent" - 2>/dev/null <<LINES
{"command":"tavlo_pick_investigation_parent_folder"}
{"command":"tavlo_create_investigation","args":{"parentPath":"$work/parent","name":"Case: 1","snapshot":"$snap"}}
{"command":"tavlo_write_investigation_recovery","args":{"path":"$case_dir","snapshot":"{\"b\":1,\"a\":2}","dirtyRevision":3}}
{"command":"tavlo_write_investigation_recovery","args":{"path":"$case_dir","snapshot":"{}","dirtyRevision":2}}
{"command":"tavlo_store_investigation_file","args":{"investigationPath":"$case_dir","targetKind":"image","fileName":"a.png","bytes":[1,2,3]}}
{"command":"tavlo_read_investigation_file","args":{"investigationPath":"$case_dir","relativePath":"assets/images/a.png"}}
{"command":"tavlo_read_investigation_file","args":{"investigationPath":"$case_dir","relativePath":"../x"}}
{"command":"tavlo_save_investigation","args":{"path":"$work/parent","snapshot":"$snap"}}
{"command":"tavlo_save_investigation","args":{"path":5,"snapshot":"$snap"}}
{"command":"tavlo_write_global_config","args":{"payload":"{}"}}
{"command":"tavlo_read_global_config"}
LINES
)

expect() {  # line number, text the line must contain
  local line
  line=$(sed -n "$1p" <<<"$answers")
  if [[ "$line" != *"$2"* ]]; then
    echo "answer $1: expected to contain: $2" >&2
    echo "got: $line" >&2
    exit 1
  fi
}
expect 1 "\"value\":\"$work/parent\""
expect 2 '"name":"Case- 1"'
expect 3 '"snapshot":"{\"b\":1,\"a\":2}"'
expect 4 '"dirtyRevision":3'
expect 5 '"relativePath":"assets/images/a.png"'
expect 6 '"value":[1,2,3]'
expect 7 '"error":"Investigation file path is not allowed."'
expect 8 '"error":"Investigation folder is not authorized for this session. Open it first."'
expect 9 'got an invalid argument \"path\": expected text.'
expect 11 '"value":"{}"'
[ "$(stat -c %a "$work/config/com.tavlo.viewer/global-config.json")" = 600 ] || { echo "config not 0600" >&2; exit 1; }

# One command per call: the answer on stdout with exit 0, or the sentence with exit 1.
"$harness" tavlo_open_investigation "{\"path\":\"$case_dir\"}" | grep -q '"recovery":{' || { echo "open lost the journal" >&2; exit 1; }
if out=$("$harness" tavlo_open_investigation '{"path":""}'); then echo "empty path opened" >&2; exit 1; fi
[ "$out" = "Investigation path is empty." ] || { echo "got: $out" >&2; exit 1; }
echo "harness session ok"
