# shellcheck shell=bash
# Sourced by the commands in tools/ that run a library of talvaro_dev:
#
#   run_command MODULE SETUP-OPTION ARG...
#
# runs `python3 -m MODULE ARG...` with Debian's python3 and tools/ on the
# path, once `tools/setup-machine SETUP-OPTION` has installed what is missing
# ("" for the main job's packages, --tests for the tests'). Arguments that
# ask only for the usage (-h or --help before any --) set up nothing.
run_command() {
  local module=$1 setup=$2 arg help=
  shift 2
  for arg in "$@"; do
    case $arg in
      --) break ;;
      -h|--help) help=1; break ;;
    esac
  done
  local tools
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -z "$help" ] || [ ! -x /usr/bin/python3 ]; then
    "$tools/setup-machine" ${setup:+"$setup"}
  fi
  PYTHONPATH="$tools${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m "$module" "$@"
}
