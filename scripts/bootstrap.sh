#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev libfmt-dev
          # secured HART-IP (TLS, DTLS) and the tests that check it against another TLS client
          libssl-dev openssl
          # the plant store: SQLite, PostgreSQL's client library (and its server, which the tests
          # start), libcrypto for the audit chain's hashes
          libsqlite3-dev libpq-dev postgresql
          # `ddhost ui`: the HTTP server library and the chart library the page is served with
          libcpp-httplib-dev libjs-chart.js
          # the browser tests of `ddhost ui`: a headless browser driven through WebDriver
          chromium chromium-driver python3-selenium
          # HTTPS for `ddhost ui` (its TLS sessions), and the command the tests make certificates with
          libssl-dev openssl)
# `bootstrap.sh fuzz`: also clang and its sanitizer and fuzzer runtimes, for the libFuzzer targets
# only (the normal build uses g++).
if [ "${1:-}" = fuzz ]; then packages+=(clang libclang-rt-14-dev); fi
# `bootstrap.sh bench`: also valgrind, whose callgrind counts the instructions of whole programs
# (bench/callgrind.sh).
if [ "${1:-}" = bench ]; then packages+=(valgrind); fi

# One query for all of them: a query a package costs a second or so on a busy machine.
missing=()
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null |
              sed -n 's/^\([^:]*\):install ok installed$/\1/p' | tr '\n' ' ' || true) "
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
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
