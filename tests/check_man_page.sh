#!/bin/sh
# Fails when a manual page draws any warning from groff (as man(1) renders
# it, for a terminal and for print), from lexgrog (its NAME line, which
# apropos and whatis read) or from mandoc's linter where it is installed.
page="$1"
status=0
for device in utf8 ps; do
  warnings=$(groff -ww -z -man -T"$device" "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    printf 'groff -T%s: %s\n' "$device" "$warnings"
    status=1
  fi
done
if command -v lexgrog >/dev/null; then
  lexgrog "$page" || status=1
fi
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$page" || status=1
fi
exit $status
