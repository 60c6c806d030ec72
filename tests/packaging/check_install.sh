#!/usr/bin/env bash
# Checks what installing Sonvelle puts on a machine, without touching the machine:
#   check_install.sh install BUILD_DIR   cmake --install into a temporary DESTDIR; the file list, the menu
#                                        entry's keys, the icons (PNG, right size, with transparency), the
#                                        manual page (and that it names the program's own --version), and
#                                        that the program holds no test fake and no fault hook (nm -C)
#   check_install.sh deb BUILD_DIR       cpack into a temporary directory; the .deb's control fields, its
#                                        Depends against the libraries the program links, its contents
#   check_install.sh unit BUILD_DIR      cmake --install into a temporary prefix other than /usr: the user
#                                        unit lands where systemd looks for a user's own units, names the
#                                        program installed beside it, and passes `systemd-analyze verify`
# Exit code 77 (skipped) when a tool the check needs is missing.
set -euo pipefail
mode=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

icon_sizes=(16 22 24 32 48 64 128 256)
expected_files() {
  echo usr/bin/sonvelle
  echo usr/share/applications/sonvelle.desktop
  echo usr/share/man/man1/sonvelle.1.gz
  echo usr/lib/systemd/user/sonvelle.service
  for s in "${icon_sizes[@]}"; do
    echo "usr/share/icons/hicolor/${s}x${s}/apps/sonvelle.png"
  done
}

# Reads bytes [offset, offset+count) of a file as unsigned decimal numbers.
bytes() {
  od -An -v -tu1 -j "$2" -N "$3" "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

check_png() {  # file size
  local f=$1 size=$2
  [ "$(bytes "$f" 0 8)" = "137 80 78 71 13 10 26 10" ] || fail "$f is not a PNG"
  [ "$(bytes "$f" 12 4)" = "73 72 68 82" ] || fail "$f: no IHDR chunk first"
  local w h
  read -r a b c d e f2 g h2 <<<"$(bytes "$f" 16 8)"
  w=$(((a << 24) | (b << 16) | (c << 8) | d))
  h=$(((e << 24) | (f2 << 16) | (g << 8) | h2))
  [[ "$w" -eq "$size" && "$h" -eq "$size" ]] || fail "$f is ${w}x${h}, not ${size}x${size}"
  # Colour type 6 (RGBA) or 4 (grey + alpha): the icon's rounded corners are transparent.
  local colour
  colour=$(bytes "$f" 25 1)
  [ "$colour" = 6 ] || [ "$colour" = 4 ] || fail "$f has no alpha channel (colour type $colour)"
}

desktop_key() {  # file key -> value of key in the [Desktop Entry] group
  awk -F= -v key="$2" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$1"
}

check_desktop_entry() {  # file
  local f=$1
  local -A want=([Type]=Application [Name]=Sonvelle [Exec]=sonvelle [Icon]=sonvelle
                 [Categories]="AudioVideo;Audio;" [Terminal]=false)
  for key in "${!want[@]}"; do
    [ "$(desktop_key "$f" "$key")" = "${want[$key]}" ] ||
      fail "$f: $key is '$(desktop_key "$f" "$key")', want '${want[$key]}'"
  done
  [ -n "$(desktop_key "$f" Comment)" ] || fail "$f has no Comment"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$f" || fail "desktop-file-validate rejects $f"
  else
    echo "desktop-file-validate not installed: entry checked by key only"
  fi
}

check_man_page() {  # file.1.gz program
  local f=$1 program=$2
  gzip -t "$f" || fail "$f is not gzip"
  zcat "$f" >"$tmp/sonvelle.1"
  grep -q '^\.TH SONVELLE 1 ' "$tmp/sonvelle.1" || fail "$f has no .TH SONVELLE 1 line"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS; do
    grep -q "^\.SH $section\$" "$tmp/sonvelle.1" || fail "$f has no $section section"
  done
  # Every option the program lists (but Qt's --help-all) and every key of the config file.
  local options
  options=$(QT_QPA_PLATFORM=offscreen "$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u | grep -vx -- --help-all)
  [ -n "$options" ] || fail "$program --help lists no options"
  for option in $options; do
    grep -q "\\\\-\\\\-${option#--}" "$tmp/sonvelle.1" || fail "$f does not describe $option"
  done
  for key in renderer format rate delay; do
    grep -qE "^\\.B[IR]? $key( |\$)" "$tmp/sonvelle.1" || fail "$f does not describe the config key $key"
  done
  # The version the page names is the one the program answers.
  local version
  version=$(QT_QPA_PLATFORM=offscreen "$program" --version) || fail "$program --version failed"
  grep -q "^\.TH .*\"$version\"" "$tmp/sonvelle.1" || fail "$f does not name '$version'"
  if command -v groff >/dev/null; then
    groff -man -Tutf8 -ww -z "$tmp/sonvelle.1" 2>"$tmp/groff.log" || fail "groff rejects $f"
    [ ! -s "$tmp/groff.log" ] || { cat "$tmp/groff.log"; fail "groff warns about $f"; }
  else
    echo "groff not installed: manual page checked by its lines only"
  fi
}

check_unit() {  # file program-path
  local f=$1 program=$2
  grep -qx 'Type=notify' "$f" || fail "$f is not Type=notify"
  grep -qx "ExecStart=$program --headless" "$f" || fail "$f does not start $program --headless: $(grep ExecStart "$f")"
  grep -qx 'Restart=on-failure' "$f" || fail "$f has no Restart=on-failure"
  grep -qE '^After=.*pipewire-pulse\.service' "$f" && grep -qE '^After=.*pulseaudio\.service' "$f" ||
    fail "$f is not ordered after the sound servers"
}

check_no_test_scaffolding() {  # program
  local program=$1
  nm -C "$program" >"$tmp/symbols" 2>/dev/null || fail "nm cannot read $program"
  grep -q ' main$' "$tmp/symbols" || fail "$program has no symbol table to check"
  if grep -Ei 'fake|FailNext|ConsumeFault|ClearFaults|ScopedFault|platform::Fault' "$tmp/symbols" >"$tmp/scaffolding"; then
    head -20 "$tmp/scaffolding" >&2
    fail "$program holds test fakes or fault hooks"
  fi
}

case "$mode" in
  install)
    DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >"$tmp/install.log" ||
      { cat "$tmp/install.log"; fail "cmake --install failed"; }
    (cd "$tmp/root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$tmp/got"
    expected_files | sort >"$tmp/want"
    diff -u "$tmp/want" "$tmp/got" || fail "installed files differ from the expected list"
    [ -x "$tmp/root/usr/bin/sonvelle" ] || fail "usr/bin/sonvelle is not executable"
    check_desktop_entry "$tmp/root/usr/share/applications/sonvelle.desktop"
    for s in "${icon_sizes[@]}"; do
      check_png "$tmp/root/usr/share/icons/hicolor/${s}x${s}/apps/sonvelle.png" "$s"
    done
    check_man_page "$tmp/root/usr/share/man/man1/sonvelle.1.gz" "$tmp/root/usr/bin/sonvelle"
    check_unit "$tmp/root/usr/lib/systemd/user/sonvelle.service" /usr/bin/sonvelle
    check_no_test_scaffolding "$tmp/root/usr/bin/sonvelle"
    ;;
  unit)
    command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: skipped"; exit 77; }
    prefix=$tmp/prefix
    cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install failed"; }
    unit=$prefix/share/systemd/user/sonvelle.service
    [ -f "$unit" ] || fail "no user unit in $prefix/share/systemd/user"
    [ ! -e "$prefix/lib/systemd" ] || fail "a prefix other than /usr got lib/systemd"
    check_unit "$unit" "$prefix/bin/sonvelle"
    # The user manager's checks, with a runtime directory of the test's own; warnings fail too.
    mkdir -m 700 "$tmp/runtime"
    status=0
    XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze --user verify --man=no "$unit" >"$tmp/verify.log" 2>&1 || status=$?
    if grep -q 'Failed to initialize manager' "$tmp/verify.log"; then
      cat "$tmp/verify.log"
      echo "systemd-analyze cannot run a user manager here: skipped"
      exit 77
    fi
    [ "$status" -eq 0 ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify rejects $unit"; }
    if grep -F "sonvelle.service" "$tmp/verify.log"; then
      fail "systemd-analyze verify warns about $unit"
    fi
    ;;
  deb)
    for tool in cpack dpkg-deb dpkg-shlibdeps dpkg readelf; do
      command -v "$tool" >/dev/null || { echo "$tool missing: skipped"; exit 77; }
    done
    (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log"; fail "cpack failed"; }
    debs=("$tmp"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack made no single .deb: ${debs[*]}"
    deb=${debs[0]}
    [ "$(dpkg-deb -f "$deb" Package)" = sonvelle ] || fail "Package is not sonvelle"
    [ "$(dpkg-deb -f "$deb" Section)" = sound ] || fail "Section is not sound"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
    [[ "$(dpkg-deb -f "$deb" Maintainer)" =~ \<.+@.+\> ]] || fail "Maintainer has no address"
    [ -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)" ] || fail "Description has no long text"
    # Every shared library the program links must come from a package the .deb depends on.
    dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/^ *//; s/[ :(].*//' | sort -u >"$tmp/depends"
    readelf -d "$build/app/sonvelle" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$tmp/needed"
    [ -s "$tmp/needed" ] || fail "readelf found no NEEDED libraries"
    # With merged /usr the package database may name a library under /lib or under /usr/lib, by its
    # link name or by its real name: ask for all spellings at once.
    declare -A spellings=()
    ldconfig -p >"$tmp/ldcache"
    while read -r lib; do
      path=$(awk -v l="$lib" '$1 == l { print $NF; exit }' "$tmp/ldcache")
      [ -n "$path" ] || fail "$lib not found by ldconfig"
      real=$(readlink -f "$path")
      spellings[$lib]="$path $real /usr${path#/usr} ${path#/usr} /usr${real#/usr} ${real#/usr}"
    done <"$tmp/needed"
    # shellcheck disable=SC2048,SC2086  # the spellings are space-separated paths
    dpkg -S ${spellings[*]} 2>/dev/null | sed 's/:[^:]*: /: /' >"$tmp/owners" || true
    while read -r lib; do
      pkg=""
      for p in ${spellings[$lib]}; do
        pkg=$(awk -F': ' -v p="$p" '$2 == p { print $1; exit }' "$tmp/owners")
        [ -z "$pkg" ] || break
      done
      [ -n "$pkg" ] || fail "no package owns $lib"
      grep -Fxq "$pkg" "$tmp/depends" || fail "Depends lacks $pkg (for $lib): $(dpkg-deb -f "$deb" Depends)"
    done <"$tmp/needed"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./||' | sort >"$tmp/got"
    expected_files | sort >"$tmp/want"
    diff -u "$tmp/want" "$tmp/got" || fail "package contents differ from the expected list"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok"
