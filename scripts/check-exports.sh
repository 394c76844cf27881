#!/usr/bin/env bash
# Checks every native-function library of a build tree: an ELF shared object for the expected
# processor whose dynamic exports are exactly nif_init and the C functions of its export list
# (nif_exports/<file name>.map, written by tc_add_nif).
#   check-exports.sh <build dir> <arch tag: amd64|arm64> [nm]
set -euo pipefail
build=$1
arch=$2
nm=${3:-nm}
case $arch in
  amd64) machine="x86-64" ;;
  arm64) machine="ARM aarch64" ;;
  *) echo "unknown arch $arch" >&2; exit 2 ;;
esac

shopt -s nullglob
libs=("$build"/lib/*_"$arch".so)
if ((${#libs[@]} == 0)); then
  echo "FAIL no *_$arch.so in $build/lib"
  exit 1
fi
fail=0
for lib in "${libs[@]}"; do
  name=$(basename "$lib")
  desc=$(file -b "$lib")
  if [[ $desc != *"$machine"* || $desc != *"shared object"* ]]; then
    echo "FAIL $name: $desc"
    fail=1
    continue
  fi
  map="$build/nif_exports/${name%.so}.map"
  expected=$(sed -n 's/^ *global: *\(.*\);$/\1/p' "$map" 2>/dev/null | tr -d ' ' | tr ';' '\n' | sort | tr '\n' ' ')
  exports=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
  if [[ -z $expected || $exports != "$expected" ]]; then
    echo "FAIL $name exports: ${exports:-nothing} (expected: ${expected:-no export list})"
    fail=1
  else
    echo "ok   $name  $machine, exports: $exports"
  fi
done
exit $fail
