#!/usr/bin/env bash
# Runs a Windows program of the build under Wine:
#
#   scripts/wine-run.sh [--prefix=<Wine prefix>] <program.exe> [arguments...]
#
# The prefix (default $WINEPREFIX) is made on first use, so that tests never touch the user's
# ~/.wine and each build folder has its own Windows. Wine's own diagnostics stay quiet unless
# WINEDEBUG says otherwise; the program's exit code is the script's.
set -euo pipefail

prefix=${WINEPREFIX:-}
if [[ ${1:-} == --prefix=* ]]; then
    prefix=${1#--prefix=}
    shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--prefix=<dir>] <program.exe> [arguments...]" >&2; exit 2; }
[ -n "$prefix" ] || { echo "wine-run: no Wine prefix (--prefix=<dir> or WINEPREFIX)" >&2; exit 2; }

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts: nothing of ours needs them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Our own mark, written once wineboot is done: Wine writes its registry files while it is still
# setting the prefix up.
ready=$prefix/.nelvo-ready
if [ ! -f "$ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    # Tests started in parallel make the prefix once; the others wait for it.
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$ready" ]; then
        wine wineboot -i >/dev/null 2>&1
        wineserver -w
        touch "$ready"
    fi
    exec 9>&-
fi
exec wine "$@"
