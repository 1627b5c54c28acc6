#!/bin/sh
# Assembles x86-64 guest blocks with the host assembler and writes a header with the bytes
# of .text and every label's offset: zt_guest_blocks.sh AS OBJCOPY NM SOURCE OUT
set -e
as=$1 objcopy=$2 nm=$3 src=$4 out=$5
tmp=$out.tmp
"$as" --64 -o "$tmp.o" "$src"
"$objcopy" -O binary --only-section=.text "$tmp.o" "$tmp.bin"
{
  echo "// Generated from $(basename "$src") by zt_guest_blocks.sh."
  echo "static const unsigned char kZtGuestCode[] = {"
  od -An -v -tx1 "$tmp.bin" | sed 's/ \([0-9a-f][0-9a-f]\)/0x\1,/g'
  echo "};"
  echo "static const struct { const char* name; unsigned offset; } kZtGuestLabels[] = {"
  "$nm" -n "$tmp.o" | awk '$2 == "t" || $2 == "T" { printf "  {\"%s\", 0x%s},\n", $3, $1 }'
  echo "};"
} > "$out"
rm -f "$tmp.o" "$tmp.bin"
