#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev libfmt-dev
          # the plant store: SQLite, PostgreSQL's client library (and its server, which the tests
          # start), libcrypto for the audit chain's hashes
          libsqlite3-dev libpq-dev postgresql libssl-dev
          # `ddhost ui`: the HTTP server library and the chart library the page is served with
          libcpp-httplib-dev libjs-chart.js
          # the browser tests of `ddhost ui`: a headless browser driven through WebDriver
          chromium chromium-driver python3-selenium)
# `bootstrap.sh fuzz`: also clang and its sanitizer and fuzzer runtimes, for the libFuzzer targets
# only (the normal build uses g++).
if [ "${1:-}" = fuzz ]; then packages+=(clang libclang-rt-14-dev); fi
# `bootstrap.sh bench`: also valgrind, whose callgrind counts the instructions of whole programs
# (bench/callgrind.sh).
if [ "${1:-}" = bench ]; then packages+=(valgrind); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing missing packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "bootstrap: cannot install ${missing[*]}: not root and no sudo; install them and retry" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update || true
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" || {
    echo "bootstrap: could not install ${missing[*]} from the package archive" >&2
    exit 1
  }
fi
