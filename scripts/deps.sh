#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the project needs.
# Idempotent: apt is asked only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libgtest-dev googletest clang libclang-rt-14-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools zlib1g-dev libdeflate-dev libdivsufsort-dev libssl-dev libcurl4-openssl-dev
  # the program's window on a screen (the xcb platform plugin) and Qt's own texts in Hungarian
  qt6-qpa-plugins qt6-translations-l10n
  # the PDF archiving record: its fonts (compiled in), a system font for CJK names (TrueType
  # outlines, which the PDF embeds) and the document information of the file
  fonts-dejavu-core fonts-wqy-zenhei libqpdf-dev
  # Firebird: client library, embedded engine, tools (isql-fb, gbak) and the server
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils firebird3.0-server
  # services and independent readers used by the tests
  apache2 rclone openssl unzip zip p7zip-full libarchive-tools poppler-utils perl python3 procps
  # the container's readers and the tools its benchmark compares with; /usr/bin/time for peak memory
  bzip2 lbzip2 time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
