#!/usr/bin/env bash
# Installs the Debian packages listed in DIR/*.txt that are not installed yet,
# then runs deps/setup/*.sh. Not root: prints the install line and stops.
set -euo pipefail
dir=${1:?usage: install.sh DIR}
cd "$(dirname "$0")/.."
wanted=$(cat "$dir"/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  line="apt-get install -y ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; run as root: apt-get update && $line"
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
if [ "$dir" = deps/apt ]; then
  for s in deps/setup/*.sh; do
    [ -e "$s" ] && bash "$s"
  done
fi
exit 0
