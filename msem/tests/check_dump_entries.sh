#!/bin/sh
# Every object of the semantics runtime library carries a guest-state dump entry.
# Usage: check_dump_entries.sh NM AR LIBRARY
nm=$1 ar=$2 lib=$3
members=$("$ar" t "$lib" | sort)
with=$("$nm" -A -C "$lib" | grep ' t dbg_DumpGuestStateStub()$' | sed 's/^[^:]*:\([^:]*\):.*/\1/' | sort)
missing=$(printf '%s\n' "$members" | grep -vxF "$with")
if [ -n "$missing" ]; then
  echo "no guest-state dump entry in: $missing"
  exit 1
fi
echo "dump entries in all $(printf '%s\n' "$members" | wc -l) objects"
