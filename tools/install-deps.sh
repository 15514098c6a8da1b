#!/usr/bin/env bash
# Installs everything the build, the program and the test suite need on Debian 12.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6serialport6-dev \
  libgl-dev libvulkan-dev \
  libasound2-dev libasound2-plugins alsa-utils libsndfile1-dev libsamplerate0-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang \
  xvfb xauth openbox trayer xdotool x11-utils x11-apps imagemagick \
  fonts-noto-cjk sox espeak-ng
