#!/usr/bin/env bash
# Builds the consumer against an installed zarnet package through pkg-config:
#   PKG_CONFIG_PATH=<prefix>/lib/pkgconfig pkgconfig/build.sh OUTPUT [OPTION...]
# OPTIONs go to pkg-config: --static for a static install, --define-prefix
# for a tree moved after installing. --as-needed drops libraries the program
# does not call directly, as some distributions' linkers do by default; the
# install must work that way too. The .pc files carry no run path, so a
# shared build records the library directory itself. CXX picks the compiler.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
shift
pc=(pkg-config "$@")
read -r -a flags <<<"$("${pc[@]}" --cflags --libs zarnet_debugging_internal)"
rpath=()
if [[ " $* " != *" --static "* ]]; then
  rpath=("-Wl,-rpath,$("${pc[@]}" --variable=libdir zarnet_debugging_internal)")
fi
"${CXX:-g++}" -std=c++17 -Wall -Wextra -Werror -Wconversion -Wsign-conversion -pedantic \
  -Wl,--as-needed "$here/../consumer.cc" "${flags[@]}" "${rpath[@]}" -o "$out"
