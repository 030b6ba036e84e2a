#!/usr/bin/env bash
# Installs the missing Debian packages of the groups of scripts/packages.txt
# named on the command line (every group when none is named), when run as root
# or with sudo available; otherwise says what to install.
#   scripts/install-packages.sh build        # what building and running kolt needs
#   scripts/install-packages.sh              # everything: tests, Octave, Python, benchmarks
#   scripts/install-packages.sh --list test  # print the packages of a group and stop
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list_only=false
if [ "${1:-}" = "--list" ]; then
  list_only=true
  shift
fi

# The packages of the named groups, in file order.
mapfile -t groups < <(sed -n 's/^\[\(.*\)\][[:space:]]*$/\1/p' "$here/packages.txt")
for group in "$@"; do
  printf '%s\n' "${groups[@]}" | grep -qx -- "$group" || {
    echo "kolt: no package group '$group' in scripts/packages.txt; the groups are: ${groups[*]}" >&2
    exit 2
  }
done
mapfile -t wanted < <(awk -v names=" $* " '
  /^[[:space:]]*(#|$)/ { next }
  /^\[.*\][[:space:]]*$/ { group = substr($1, 2, length($1) - 2); next }
  names == "  " || index(names, " " group " ") { print $1 }
' "$here/packages.txt")
if $list_only; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "kolt: missing Debian packages: ${missing[*]}" >&2
  echo "kolt: install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "kolt: installing Debian packages: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
