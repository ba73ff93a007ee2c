#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quiet when all are present.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev libsoup-3.0-dev libsqlite3-dev libsodium-dev libargon2-dev libssl-dev
  libnats-dev nlohmann-json3-dev zlib1g-dev libbrotli-dev libgtest-dev libgmock-dev libx11-dev
  nats-server xvfb xauth chromium webkit2gtk-driver dbus-x11 at-spi2-core
  poppler-utils zbar-tools fonts-liberation2 python3-fonttools argon2 sqlite3
  dbus python3-dbusmock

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
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed (Node 20)"; exit 1; }
