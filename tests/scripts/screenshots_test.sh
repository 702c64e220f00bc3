#!/usr/bin/env bash
# scripts/screenshots.sh run for real on a small sample library: every picture is written over the
# old one, 1600 x 1000, not blank and unlike the others; the library, HOME and the temporary folder
# are as they were; and a library without the sample captures is refused before anything is written.
# Usage: screenshots_test.sh TESSALINE_EXECUTABLE SMALL_LIBRARY_WRITER
set -euo pipefail

tessaline=$1
writer=$2
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/screenshots.sh"
pictures=(01-browser.png 02-version-choice.png 03-video-editor.png 04-video-export.png 05-batch-queue.png
  06-photo-editor.png)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A space in the library's and the output's paths (not in TMPDIR, which xvfb-run cannot take).
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-screenshots-test.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
library="$tmp/sample library"
output="$tmp/docs images"
mkdir -p "$tmp/home" "$tmp/scratch" "$output"

"$writer" "$library"
snapshot() {
  (cd "$1" && find . -printf '%p %s %T@\n' | sort)
}
library_before=$(snapshot "$library")

# Pictures of an earlier run, to be replaced.
for picture in "${pictures[@]}"; do
  convert -size 16x16 xc:gray "$output/$picture"
done

run_script() {  # LIBRARY: the script with a HOME and temporary folder of the test's own
  env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$tmp/home" \
    TMPDIR="$tmp/scratch" bash "$script" "$tessaline" "$1" "$output"
}

mkdir "$tmp/empty"
if run_script "$tmp/empty" >"$tmp/refused.log" 2>&1; then
  fail "a library without the sample captures was accepted"
fi
grep -q 'walk_frm3_rgb_segmented.pcv' "$tmp/refused.log" || fail "the refusal does not name the missing capture"

if ! run_script "$library"; then
  # Kept in the build folder for a look.
  cp -f "$output/screenshots-failure.png" "${TESSALINE_BUILD_DIR:-.}/scripts_screenshots_failure.png" 2>/dev/null || true
  echo "FAIL: the script failed" >&2
  exit 1
fi

declare -A seen=()
for picture in "${pictures[@]}"; do
  file=$output/$picture
  [ -f "$file" ] || { fail "$picture was not written"; continue; }
  size=$(identify -format '%w x %h' "$file")
  [ "$size" = "1600 x 1000" ] || fail "$picture is $size"
  # A flat or nearly flat screen has a handful of colours; every screen here has thousands.
  colours=$(identify -format '%k' "$file")
  [ "$colours" -gt 256 ] || fail "$picture looks blank: $colours colours"
  sum=$(convert "$file" rgb:- | md5sum)
  [ -z "${seen[$sum]:-}" ] || fail "$picture shows the same screen as ${seen[$sum]}"
  seen[$sum]=$picture
done
[ ! -e "$output/screenshots-failure.png" ] || fail "a failure picture was left in the output folder"
[ "$(snapshot "$library")" = "$library_before" ] || fail "the library changed"
[ -z "$(ls -A "$tmp/home")" ] || fail "something was written into HOME: $(ls -A "$tmp/home")"
[ -z "$(ls -A "$tmp/scratch")" ] || fail "the temporary folder was left behind: $(ls -A "$tmp/scratch")"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "All pictures written"
