#!/usr/bin/env bash
# A locale with a decimal comma, for the tests that show numbers ignore the process locale.
set -euo pipefail
if locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Locale de_DE.UTF-8 missing; run as root: localedef -i de_DE -f UTF-8 de_DE.UTF-8"
  exit 1
fi
localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
