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
  apache2 rclone nginx libnginx-mod-http-dav-ext openssl unzip zip p7zip-full libarchive-tools poppler-utils perl python3 procps
  # the container's readers and the tools its benchmark compares with; /usr/bin/time for peak memory
  bzip2 lbzip2 time
  # the C library's messages in Hungarian (the system's reason in a box), with the hu_HU.UTF-8
  # locale generated below
  locales libc-l10n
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

# The hu_HU.UTF-8 locale, so that the C library gives its messages in Hungarian.
if ! locale -a 2>/dev/null | grep -qix 'hu_HU\.utf-\?8'; then
  echo "Generating the hu_HU.UTF-8 locale"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if ! grep -qx 'hu_HU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'hu_HU.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen
fi
