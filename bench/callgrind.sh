#!/bin/bash
# Instructions a whole `ddhost` process executes (callgrind: the dynamic loader, the component's
# loading and every library included), for commands against the in-process simulator. Counts of
# instructions rather than times, so that they hold on a busy machine.
#
# usage: bench/callgrind.sh [DDHOST] [--check]
#   DDHOST   the program (default: build-bench/bin/ddhost)
#   --check  exit 1 when a count is over its goal
set -u
ddhost=build-bench/bin/ddhost
check=0
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    *) ddhost=$a ;;
  esac
done
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is missing (bash scripts/bootstrap.sh bench)" >&2; exit 2; }
[ -x "$ddhost" ] || { echo "callgrind.sh: no program at $ddhost" >&2; exit 2; }
ddhost=$(cd "$(dirname "$ddhost")" && pwd)/$(basename "$ddhost")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | arguments | goal in millions of instructions
cases=(
  "info|info|16"
  "upload|upload -o $work/upload.json|50"
  "dump --json|dump --json|110"
)
over=0
printf '%-12s %14s %8s\n' command instructions goal
for c in "${cases[@]}"; do
  IFS='|' read -r name args goal <<<"$c"
  # shellcheck disable=SC2086
  out=$(cd "$work" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$ddhost" $args 2>&1 >/dev/null)
  n=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$out")
  if [ -z "$n" ]; then echo "callgrind.sh: $name: no count; valgrind said:" >&2; echo "$out" | tail -5 >&2; exit 2; fi
  m=$(awk -v n="$n" 'BEGIN { printf "%.1f", n / 1e6 }')
  status=""
  if awk -v m="$m" -v g="$goal" 'BEGIN { exit !(m > g) }'; then status="  over"; over=1; fi
  printf '%-12s %12s M %6s M%s\n' "$name" "$m" "$goal" "$status"
done
[ $check = 1 ] && [ $over = 1 ] && exit 1
exit 0
