#!/bin/bash
# Fails when an include crosses a boundary of the host's layout the wrong way. Each folder of host/
# may include the folders listed for it (and the wire level, hart/, and the platform headers, ddk/);
# the device's own names (profile.hpp) are the workflows' alone; only the simulator's folder reaches
# the simulated transmitter (device/) and only the browser's folder the HTTP server.
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

declare -A allowed=(
  [model]="model"
  [link]="model link"
  [link/transports]="model link link/transports"
  [methods]="model link methods"
  [views]="model link methods views"
  [workflows]="model link link/transports methods views workflows"
  [sim]="model link link/transports methods views workflows sim"
  [ui]="model link link/transports methods views workflows sim ui"
)

faults=0
fault() { echo "$1"; faults=$((faults + 1)); }

for file in $(find host -name '*.hpp' -o -name '*.cpp' | sort); do
  folder=$(dirname "${file#host/}")
  [ -n "${allowed[$folder]+x}" ] || { fault "$file: host/$folder is not a folder of the layout"; continue; }
  while IFS= read -r line; do
    inc=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")
    case "$inc" in
      host/*)
        target=$(dirname "${inc#host/}")
        ok=0
        for a in ${allowed[$folder]}; do [ "$a" = "$target" ] && ok=1; done
        [ $ok = 1 ] || fault "$file includes $inc: host/$folder may not depend on host/$target"
        [ "$inc" = host/workflows/profile.hpp ] && [ "$folder" != workflows ] &&
          fault "$file includes $inc: only the workflows use the device's names"
        ;;
      device/*)
        [ "$folder" = sim ] || fault "$file includes $inc: only host/sim reaches the simulated transmitter"
        ;;
      dd/device_codes.hpp)
        [ "$folder" = workflows ] || fault "$file includes $inc: only the workflows use the device's codes"
        ;;
    esac
  done < <(grep -E '^#include "' "$file")
  if grep -qE '^#include <httplib' "$file" && [ "$folder" != ui ]; then
    fault "$file includes the HTTP server: only host/ui serves HTTP"
  fi
done

# The programs use the host's libraries, not the device's names behind them.
for file in apps/*/*.cpp apps/*/*.hpp; do
  [ -f "$file" ] || continue
  grep -q '^#include "host/workflows/profile.hpp"' "$file" &&
    fault "$file includes host/workflows/profile.hpp: only the workflows use the device's names"
done

if [ $faults -gt 0 ]; then
  echo "$faults include(s) cross the layout's boundaries (see the README, Layout)"
  exit 1
fi
echo "the includes keep to the layout"
