#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Idempotent: apt and npm run only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# libcurl's GnuTLS build: WebKitGTK already loads GnuTLS, so the updater adds no second TLS
# library. It conflicts with libcurl4-openssl-dev, which apt-get install replaces by itself.
PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev nlohmann-json3-dev
  zlib1g-dev libbrotli-dev libsodium-dev libcurl4-gnutls-dev
  libgtest-dev googletest
  xvfb xauth xdotool x11-utils openbox imagemagick
  fonts-lato fonts-jetbrains-mono fonts-dejavu-core
  chromium nodejs npm
  zip unzip libarchive-tools python3 clang
  # clang's sanitizer and fuzzer runtimes (make fuzz), which clang only recommends.
  libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has Node from elsewhere needs no Debian nodejs/npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Reinstall only when the lock file's content changed: a checkout that merely touches the file
# must not wipe a working install (worktrees may share one through a link).
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat node_modules/.lock-sum 2>/dev/null)" != "$lock_sum" ]; then
  echo "install-deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >node_modules/.lock-sum
fi
