#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (apt-get; through sudo when not root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libmicrohttpd-dev libpulse-dev libsoxr-dev libcurl4-openssl-dev libpugixml-dev
  qt6-base-dev libgl-dev libgtest-dev libgmock-dev
  # test and benchmark tools: sound servers, a real renderer, audio and network tools, a display
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon
  gmediarender gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools
  sox curl iproute2 procps util-linux xvfb xauth trayer
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
