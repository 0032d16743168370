#!/bin/sh
# Fails when a manual page draws any warning from groff (as man(1) renders
# it, for a terminal and for print), from lexgrog (its NAME line, which
# apropos and whatis read) or from mandoc's linter where it is installed.
# The page may be compressed with gzip, as the .deb installs it.
page="$1"
status=0
case "$page" in
  *.gz) read_page() { gzip -dc "$page"; } ;;
  *) read_page() { cat "$page"; } ;;
esac
read_page >/dev/null || exit 1
for device in utf8 ps; do
  warnings=$(read_page | groff -ww -z -man -T"$device" 2>&1) || status=1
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
