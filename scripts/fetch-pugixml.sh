#!/usr/bin/env bash
# Fetches the source of the pugixml that is installed (libpugixml-dev, the same
# Debian version) into <dir>, so that it can be built in compact mode:
#   bash scripts/fetch-pugixml.sh <dir>
# On success <dir>/src holds pugixml.cpp, pugixml.hpp and pugiconfig.hpp.
# The machine's apt configuration is only read: the source index is fetched
# into <dir>/apt with a sources list of its own, a deb-src entry for the same
# archive that apt already installs libpugixml-dev from. apt checks the files
# against that archive's signed index. Exits non-zero when the source cannot
# be had; nothing in <dir>/src is then changed.
# A source fetched once is kept in the user's cache folder
# (~/.cache/orvane/pugixml-<version>), so that another build folder, or a
# build on a machine that has since lost its network, takes it from there.
set -euo pipefail
dir=$1
[ -f "$dir/src/pugixml.cpp" ] && exit 0

version=$(dpkg-query -W -f='${Version}' libpugixml-dev)
cache="${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/orvane/pugixml-$version"
install_from() {  # folder holding src/ -> <dir>/src, whole or not at all
  mkdir -p "$dir"
  rm -rf "$dir/src.new"
  cp -R "$1/src" "$dir/src.new"
  mv "$dir/src.new" "$dir/src"
}
if [ -f "$cache/src/pugixml.cpp" ] && [ "$(cat "$cache/src/DEBIAN_VERSION" 2>/dev/null)" = "$version" ]; then
  install_from "$cache"
  echo "pugixml $version source from $cache"
  exit 0
fi
# The archive of the installed version, as apt knows it ("500 <uri> <suite>/<component> ...").
read -r uri suite component < <(apt-cache policy libpugixml-dev |
  awk -v v="$version" '{sub(/^ *\*\*\*/, ""); $0 = $0} $1 == v {on = 1; next}
    on && $2 ~ /^[a-z]+:\/\// {split($3, s, "/"); print $2, s[1], s[2]; exit}
    on && $1 !~ /^[0-9]+$/ {on = 0}') || true
if [ -z "${uri:-}" ]; then
  uri=http://deb.debian.org/debian
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  component=main
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fetch-pugixml.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[ -f "$keyring" ] && case "$uri" in *debian*) signed="[signed-by=$keyring] ";; esac
echo "deb-src $signed$uri $suite $component" > "$work/sources.list"
apt_private=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=-
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
             -o APT::Sandbox::User=root -o Acquire::Retries=1 -o Acquire::http::Timeout=20 -qq)
apt-get "${apt_private[@]}" update
(cd "$work" && apt-get "${apt_private[@]}" source --download-only "pugixml=$version")

# Debian's own changes to this version touch only the documentation: the
# upstream tarball is the library as Debian builds it.
orig=$(ls "$work"/pugixml_*.orig.tar.* | head -n 1)
mkdir -p "$work/x"
tar -xf "$orig" -C "$work/x"
mv "$work"/x/*/src "$work/src"
echo "$version" > "$work/src/DEBIAN_VERSION"
install_from "$work"
echo "pugixml $version source from $uri $suite in $dir/src"
# The cache is a convenience: a build goes on without it.
if mkdir -p "$cache" 2>/dev/null && rm -rf "$cache/src.new" && cp -R "$work/src" "$cache/src.new" 2>/dev/null; then
  rm -rf "$cache/src" && mv "$cache/src.new" "$cache/src"
fi || true
