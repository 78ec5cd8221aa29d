#!/bin/sh
# Renders the man page and fails on any warning of the formatter.
# Argument: the page. Exit 77 (skipped) without man.
set -eu
command -v man >/dev/null 2>&1 || { echo "man is not installed"; exit 77; }
warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
