#!/usr/bin/env bash
# Checks a built kestrel package from outside, as dpkg and a libpurple host see it:
#   check_package.sh DEB HOST_TEST SOURCE_DIR VERSION PLUGINDIR DATADIR   (VERSION: the Debian version, 0.1.0-1)
# the control fields, the exact file list with owners and modes, dependencies on the package of every library the
# plugin links, a stripped plugin, icons identical to the source's, and the unpacked plugin loaded by HOST_TEST (the
# headless libpurple host) from a temporary root.
set -euo pipefail
if [ $# -ne 6 ]; then
  echo "usage: $0 DEB HOST_TEST SOURCE_DIR VERSION PLUGINDIR DATADIR" >&2
  exit 2
fi
deb=$1 host_test=$2 source_dir=$3 version=$4 plugindir=$5 datadir=$6
failures=0
fail() {
  echo "check_package: $*" >&2
  failures=$((failures + 1))
}

[ -f "$deb" ] || { echo "check_package: $deb not found (scripts/package builds it)" >&2; exit 1; }
for tool in dpkg-deb dpkg readelf ldd; do
  command -v "$tool" >/dev/null || { echo "check_package: $tool is not installed (scripts/setup)" >&2; exit 1; }
done

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
[[ "${description%%$'\n'*}" == *libpurple* ]] || fail "the synopsis does not name libpurple"

# Exactly these files, owned by root and readable by everyone; no folder that is not readable and searchable.
plugin="$plugindir/libkestrel.so"
doc=/usr/share/doc/kestrel
expected=$(printf '.%s\n' "$plugin" "$doc/copyright" "$doc/changelog.Debian.gz" \
  "$datadir/pixmaps/pidgin/protocols/16/whatsapp.png" "$datadir/pixmaps/pidgin/protocols/22/whatsapp.png" \
  "$datadir/pixmaps/pidgin/protocols/48/whatsapp.png" "$datadir/pixmaps/pidgin/protocols/scalable/whatsapp.svg" |
  sort)
listing=$(dpkg-deb -c "$deb")
files=$(printf '%s\n' "$listing" | awk '$1 ~ /^-/ { print $6 }' | sort)
if [ "$files" != "$expected" ]; then
  fail "the package's files differ from the expected ones:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$files") >&2 || true
fi
printf '%s\n' "$listing" | awk '$1 ~ /^-/ && ($1 != "-rw-r--r--" || $2 != "root/root") { bad = 1; print }
  $1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { bad = 1; print } END { exit bad }' >&2 ||
  fail "files or folders with other owners or modes (above)"
printf '%s\n' "$listing" | awk '$1 !~ /^[-d]/ { bad = 1; print } END { exit bad }' >&2 ||
  fail "links or special files in the package (above)"

root=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

# Stripped: no symbol table and no debug sections, only the dynamic symbols a loader needs.
sections=$(readelf -S -W "$root$plugin")
if grep -qE '\.symtab|\.debug_' <<<"$sections"; then fail "the plugin is not stripped"; fi

# Depends names the package of every library the plugin links (what dpkg-shlibdeps computes).
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
# The library the loader picks for a name, and the installed package that holds it (dpkg knows a library by the
# path it was unpacked to, which merged /usr may have turned into a link).
owner_of() {
  local path candidate owners
  # "name => path (address)", or "path (address)" for the dynamic loader itself.
  path=$(ldd "$root$plugin" | awk -v name="$1" '$1 == name && $2 == "=>" { print $3 }
    substr($1, length($1) - length(name)) == "/" name { print $1 }')
  [ -n "$path" ] || return 0
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    # "package[:arch][, package...]: path"
    owners=$(dpkg -S "$candidate" 2>/dev/null) || continue
    owners=${owners%%$'\n'*}
    owners=${owners%%: *}
    owners=${owners%%,*}
    printf '%s\n' "${owners%%:*}"
    return 0
  done
}
for soname in $(readelf -d -W "$root$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(owner_of "$soname")
  if [ -z "$owner" ]; then
    fail "no installed package holds $soname"
  elif [[ "$depends" != *" $owner "* ]]; then
    fail "Depends lacks $owner (for $soname): $(field Depends)"
  fi
done
[[ "$depends" == *" libpurple0 "* ]] || fail "Depends lacks libpurple0"

# The icons are the source's.
for icon in 16/whatsapp.png 22/whatsapp.png 48/whatsapp.png scalable/whatsapp.svg; do
  cmp -s "$source_dir/pixmaps/protocols/$icon" "$root$datadir/pixmaps/pidgin/protocols/$icon" ||
    fail "$icon differs from pixmaps/protocols/$icon"
done

# The unpacked plugin in a libpurple host.
KESTREL_PACKAGE_ROOT="$root" "$host_test" || fail "the unpacked plugin failed in the libpurple host (above)"

if [ "$failures" -ne 0 ]; then
  echo "check_package: $failures check(s) failed for $deb" >&2
  exit 1
fi
echo "check_package: $deb is sound"
