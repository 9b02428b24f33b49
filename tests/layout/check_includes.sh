#!/bin/bash
# Fails when an include crosses a boundary of the host's layout the wrong way. Each folder of host/
# may include the folders listed for it (and the wire level, hart/, and the platform headers, ddk/);
# the device's own names (profile.hpp) are the workflows' alone; only the simulator's folder reaches
# the simulated transmitter (device/) and only the browser's folder the HTTP server.
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 2

# Every file of host/ is in a folder of the layout.
strays=0
while IFS= read -r file; do
  case "${file%/*}" in
    host/model|host/link|host/link/transports|host/methods|host/views|host/workflows|host/store|host/plant|host/sim|host/ui|host/ui/web) ;;
    *) echo "$file: ${file%/*} is not a folder of the layout"; strays=$((strays + 1)) ;;
  esac
done < <(find host -type f)
[ $strays = 0 ] || exit 1

find host apps -name '*.hpp' -o -name '*.cpp' | sort | xargs grep -HE '^#include ["<]' | awk '
BEGIN {
  allowed["model"] = "model"
  allowed["link"] = "model link"
  allowed["link/transports"] = "model link link/transports"
  allowed["methods"] = "model link methods"
  allowed["views"] = "model link methods views"
  allowed["workflows"] = "model link link/transports methods views workflows store"
  allowed["store"] = "store"
  allowed["plant"] = "model link link/transports methods views workflows store plant"
  allowed["sim"] = "model link link/transports methods views workflows store sim"
  allowed["ui"] = "model link link/transports methods views workflows store plant sim ui"
  faults = 0
}
function fault(text) { print text; ++faults }
function dir(path) { sub(/\/[^\/]*$/, "", path); return path }
{
  colon = index($0, ":"); file = substr($0, 1, colon - 1); line = substr($0, colon + 1)
  inc = line; sub(/^#include ["<]/, "", inc); sub(/[">].*$/, "", inc)
  if (file ~ /^apps\//) {
    if (inc == "host/workflows/profile.hpp")
      fault(file " includes " inc ": only the workflows use the device'"'"'s names")
    next
  }
  folder = dir(substr(file, 6))
  if (inc ~ /^host\//) {
    target = dir(substr(inc, 6))
    if ((" " allowed[folder] " ") !~ (" " target " "))
      fault(file " includes " inc ": host/" folder " may not depend on host/" target)
    if (inc == "host/workflows/profile.hpp" && folder != "workflows")
      fault(file " includes " inc ": only the workflows use the device'"'"'s names")
  } else if (inc ~ /^device\// && folder != "sim") {
    fault(file " includes " inc ": only host/sim reaches the simulated transmitter")
  } else if (inc == "dd/device_codes.hpp" && folder != "workflows") {
    fault(file " includes " inc ": only the workflows use the device'"'"'s codes")
  } else if (inc ~ /^httplib/ && folder != "ui") {
    fault(file " includes the HTTP server: only host/ui serves HTTP")
  }
}
END {
  if (faults > 0) { print faults " include(s) cross the layout'"'"'s boundaries (see the README, Layout)"; exit 1 }
  print "the includes keep to the layout"
}'
