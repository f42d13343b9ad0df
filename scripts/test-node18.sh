#!/usr/bin/env bash
# Runs the page and browser tests with Debian 12's own Node 18, unpacked from its packages into
# build/node18 (nothing is installed on the system), to prove the test code runs on it.
set -euo pipefail
cd "$(dirname "$0")/.."

DEST=build/node18
NODE="$DEST/usr/bin/node"
if [ ! -x "$NODE" ]; then
  # Debian's own build (its version carries "dfsg"), whatever other Node the machine has.
  version=$(apt-cache madison nodejs | awk -F'|' '$2 ~ /dfsg/ { gsub(/ /, "", $2); print $2; exit }')
  if [ -z "$version" ]; then
    echo "test-node18: no Debian nodejs package is known to apt (run apt-get update)" >&2
    exit 1
  fi
  rm -rf "$DEST"
  mkdir -p "$DEST/debs"
  # Debian's Node loads acorn, cjs-module-lexer and undici from their own packages.
  (cd "$DEST/debs" && apt-get download -q "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer node-undici)
  for deb in "$DEST"/debs/*.deb; do dpkg -x "$deb" "$DEST"; done
  # Their place, /usr/share/nodejs, is compiled into libnode. The unpacked copy looks in a path of
  # the same length relative to the checkout instead (the tests run from its top folder).
  sed -i 's#/usr/share/nodejs/#./build/node18/js/#g' "$DEST/usr/lib/x86_64-linux-gnu/libnode.so.108"
  ln -s usr/share/nodejs "$DEST/js"
fi
export LD_LIBRARY_PATH="$PWD/$DEST/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "test-node18: $("$NODE" --version)"

# Node 18 takes files, not folders, and has no --test-concurrency.
mapfile -t page_tests < <(find tests/page -name '*.test.js' | sort)
mapfile -t browser_tests < <(find tests/e2e -maxdepth 1 -name '*.test.js' ! -name 'desktop-*' | sort)
"$NODE" --test "${page_tests[@]}"
# One browser at a time: Node 18 would start every file at once, and a machine shared with other
# builds then runs out of time in page loads rather than finding faults.
failed=0
for file in "${browser_tests[@]}"; do "$NODE" --test "$file" || failed=1; done
exit "$failed"
