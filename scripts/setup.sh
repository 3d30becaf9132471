#!/usr/bin/env bash
# Installs, on a Debian machine, the packages that building (and, with "test",
# testing) need; only what is missing, so a ready machine pays one dpkg query.
# "fresh" is the fresh-machine check's own need: debootstrap, and the archive
# keys it checks the downloads against.
set -euo pipefail

# Testing also needs a locale that writes numbers with a decimal comma, made
# by its own script, and only when missing.
if [[ "${1:-}" == test ]]; then
  bash "$(dirname "${BASH_SOURCE[0]}")/locales.sh"
fi

want=(g++ cmake ninja-build make)
case "${1:-build}" in
  build) ;;
  test) want+=(googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev python3 \
               python3-selenium chromium chromium-driver curl) ;;
  bench) want+=(nginx-light wrk strace) ;;
  fresh) want=(debootstrap debian-archive-keyring) ;;
  *) echo "usage: $0 [build|test|bench|fresh]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
