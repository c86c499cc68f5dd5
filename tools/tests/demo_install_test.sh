#!/usr/bin/env bash
# The README's main job as a user runs it: the demo installs a generated build from two local build hosts and
# verifies it, and the verification finds nothing to repair. Usage: demo_install_test.sh DIR
set -euo pipefail
out=$("$(dirname "$0")/../demo-install.sh" 256M "$1")
echo "$out"
grep -q '"repaired":0,' <<<"$out"
