#!/usr/bin/env bash
# disasm_trampolines.sh DUMPER OBJDUMP: the generated trampolines as objdump lists them.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$1" "$tmp/stubs.bin"
"$2" -D -b binary -maarch64 "$tmp/stubs.bin" | sed -n '/^ *[0-9a-f]*:/p'
