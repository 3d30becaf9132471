#!/usr/bin/env bash
# Makes, on a Debian machine, the locale the tests need: one that writes
# numbers with a decimal comma (de_DE.UTF-8), to show that reading the
# configuration does not depend on the process's locale. Only when missing,
# so a ready machine pays one `locale -a`.
set -euo pipefail

want=de_DE.UTF-8
# `locale -a` names it de_DE.utf8.
normalised=$(tr '[:upper:]' '[:lower:]' <<<"${want/UTF-8/utf8}")
if locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | grep -qxF "$normalised"; then
  exit 0
fi

echo "setup: generating the locale $want" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
status=$(dpkg-query -W -f='${Status}' locales 2>/dev/null || true)
if [[ "$status" != "install ok installed" ]]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends locales >/dev/null
fi
# Named in /etc/locale.gen, so that locale-gen, also when the package runs it
# on an upgrade, keeps it.
if grep -qE "^[[:space:]]*${want}[[:space:]]+UTF-8" /etc/locale.gen 2>/dev/null; then
  :
elif grep -qE "^#[[:space:]]*${want}[[:space:]]+UTF-8" /etc/locale.gen 2>/dev/null; then
  $sudo sed -i -E "s/^#[[:space:]]*(${want}[[:space:]]+UTF-8)/\\1/" /etc/locale.gen
else
  echo "$want UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
fi
$sudo locale-gen >/dev/null
