#!/usr/bin/env bash
# The page embeds Lato and JetBrains Mono from Debian's font packages; they are copied, not committed.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=frontend/resources/fonts
mkdir -p "$dest"
copy() {
  local name=$1; shift
  [ -f "$dest/$name" ] && return 0
  for src in "$@"; do
    if [ -f "$src" ]; then cp "$src" "$dest/$name"; return 0; fi
  done
  echo "copy-fonts: none of $* found" >&2; exit 1
}
copy Lato-Regular.ttf /usr/share/fonts/truetype/lato/Lato-Regular.ttf
copy Lato-Bold.ttf /usr/share/fonts/truetype/lato/Lato-Bold.ttf
copy Lato-Black.ttf /usr/share/fonts/truetype/lato/Lato-Black.ttf
copy JetBrainsMono-Medium.ttf /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf
copy JetBrainsMono-SemiBold.ttf /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf
