#!/usr/bin/env bash
# Installs packages on Debian 12 (apt-get; through sudo when not root).
#   install-deps.sh          what building and running the program needs: compiler, CMake, Ninja and the
#                            -dev packages of the libraries it links. No sound server (the desktop has one).
#   install-deps.sh --test   that, plus the test tools: GoogleTest, clang, both sound servers (PulseAudio and
#                            PipeWire), a real renderer, audio and network tools, Xvfb and a tray host.
#                            Meant for a build machine or CI, not for a desktop: two sound servers on one
#                            login can leave the desktop without sound.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libmicrohttpd-dev libpulse-dev libsoxr-dev libcurl4-openssl-dev libpugixml-dev
  qt6-base-dev libgl-dev libflac-dev libsystemd-dev
)
test_packages=(
  clang libgtest-dev libgmock-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon
  gmediarender gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools
  sox flac curl iproute2 procps util-linux xvfb xauth trayer
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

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
