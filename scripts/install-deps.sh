#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   install-deps.sh          everything: the build, the tests, Wine, MinGW
#   install-deps.sh --demo   only what scripts/demo.sh builds with: a C++
#                            compiler, CMake and Ninja
set -euo pipefail

demo_packages=(cmake ninja-build g++)
test_packages=(clang libclang-rt-dev libgtest-dev util-linux
  # the locale sources a test makes its decimal-comma locale from
  locales
  # the 32-bit Windows build and its tests under Wine
  g++-mingw-w64-i686 wine wine32:i386
  # the zip's import library for MSVC, and the test that links against it
  # (clang, above, compiles for i686-pc-windows-msvc); strace for the wine
  # test of the modem lines at open
  llvm lld strace
  # the package test's pkg-config consumer; the Python module's tests, pip
  # install ./python into a virtual environment (numpy and matplotlib are
  # optional for users: the tests cover both)
  pkgconf python3 python3-pytest python3-venv python3-numpy python3-matplotlib
  # the live monitor's page tests: a headless browser driven by WebDriver
  chromium chromium-driver python3-selenium
  # the type check of the Python module's annotations
  mypy
  # the lab's tests: HDF5 recording, MQTT streaming through a real broker
  # (the broker is started by the tests; its system service is not used)
  python3-h5py python3-paho-mqtt mosquitto
  # the TLS test's own certificate authority
  openssl)

case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  "") packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
# wine32 comes from the i386 architecture.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
