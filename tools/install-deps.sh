#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then checks Node and npm, which
# Debian 12 does not carry in a recent enough version; quiet when all are present.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev libsoup-3.0-dev libsqlite3-dev libsodium-dev libargon2-dev libssl-dev
  libnats-dev nlohmann-json3-dev zlib1g-dev libbrotli-dev libgtest-dev libgmock-dev libx11-dev libxdamage-dev
  nats-server xvfb xauth chromium webkit2gtk-driver dbus-x11 at-spi2-core
  poppler-utils zbar-tools qpdf fonts-liberation2 python3-fonttools argon2 sqlite3
  dbus python3-dbusmock x11-utils
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Vite 8 needs Node 20.19 or later (22.12 or later on the 22 line); Debian 12's nodejs is 18.
need="Node.js 20.19 or later (or 22.12 or later) with npm"
if ! command -v node >/dev/null; then
  echo "node is missing: install $need, then run make again" >&2
  exit 1
fi
version=$(node -p 'process.versions.node' 2>/dev/null || echo 0.0.0)
IFS=. read -r major minor _ <<<"$version"
if ! { ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major > 22)); }; then
  echo "node $version is too old: install $need, then run make again" >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  echo "npm is missing (node $version is installed): install $need, then run make again" >&2
  exit 1
fi
