#!/usr/bin/env bash
# Builds the consumer against an installed zarnet package through pkg-config:
#   PKG_CONFIG_PATH=<prefix>/lib/pkgconfig pkgconfig/build.sh OUTPUT
# --as-needed drops libraries the program does not call directly, as some
# distributions' linkers do by default; the install must work that way too.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
read -r -a flags <<<"$(pkg-config --cflags --libs zarnet_debugging_internal)"
g++ -std=c++17 -Wall -Wextra -Werror -Wl,--as-needed "$here/../consumer.cc" \
  "${flags[@]}" -o "$1"
