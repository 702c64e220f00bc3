#!/usr/bin/env bash
# "scripts/tessaline.sh install" and "uninstall" run for real, with HOME and every XDG folder in a
# temporary folder: the entry validates and opens a capture, real capture files get their types by
# name and by content, the editor becomes their default, nothing is written outside the two XDG
# folders, and uninstall gives back exactly the folders it found.
# Usage: desktop_integration_test.sh TESSALINE_EXECUTABLE CAPTURE_FILES_WRITER
set -euo pipefail

tessaline=$(realpath -s -- "$1")
writer=$2
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/tessaline.sh"
pcv=application/x-tessaline-pcv
pcp=application/x-tessaline-pcp

# shellcheck source-path=SCRIPTDIR source=checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

for tool in desktop-file-validate xdg-mime mimetype gio update-mime-database update-desktop-database; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages.txt installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaline desktop XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
mkdir -m 700 "$tmp/runtime"
mkdir "$tmp/log"

# Commands see only these variables, so the session's desktop, display and D-Bus play no part; an
# empty data or config means the XDG default under HOME.
home='' data='' config='' desktop=X-Generic
in_env() {
  local vars=(PATH="$PATH" HOME="$home" LANG=C.UTF-8 XDG_RUNTIME_DIR="$tmp/runtime" XDG_CURRENT_DESKTOP="$desktop")
  [ -z "$data" ] || vars+=(XDG_DATA_HOME="$data")
  [ -z "$config" ] || vars+=(XDG_CONFIG_HOME="$config")
  env -i "${vars[@]}" "$@"
}

run_script() {  # ACTION [VAR=VALUE...]; a failure ends the test, as nothing after it would mean much
  local action=$1 log="$tmp/log/script"
  shift
  if ! in_env "$@" bash "$script" "$action" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: tessaline.sh $action failed" >&2
    exit 1
  fi
}

# Every entry under FOLDER (but the pruned names and the test's logs) with its size and modification
# time, so that a write of any kind, even a file made and removed again, shows.
untouched() {  # FOLDER [PRUNED_NAME...]
  local folder=$1 prune=(-path ./log -prune -o) name
  shift
  for name in "$@"; do prune+=(-path "./$name" -prune -o); done
  (cd "$folder" && find . "${prune[@]}" -printf '%p %y %m %s %T@\n' | sort)
}

# Every entry under FOLDER with its mode and, for files, a hash of the contents.
contents() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | sort)
  (cd "$1" && find . -type f -exec sha256sum {} + | sort -k2)
}

filetype() { in_env xdg-mime query filetype "$1" 2>&1 || true; }
xdg_default() { in_env xdg-mime query default "$1" 2>&1 || true; }
gio_default() { in_env gio mime "$1" 2>&1 | sed -n 's/^Default application for .*: //p' || true; }

validate() {  # DESKTOP_FILE
  local out status=0
  out=$(desktop-file-validate "$1" 2>&1) || status=$?
  check_eq "desktop-file-validate $1" "0:" "$status:$out"
  # Without a file code GLib would still append the file, but other launchers would not.
  check_eq "Exec lines ending in the file code" 1 "$(grep -c '^Exec=.* %f$' "$1")"
}

# Real captures: a two-segment recording and a photo, copies of both without a file name extension
# (found by content alone), and a photo whose magic names another version (no type of ours).
captures="$tmp/captures"
mkdir "$captures"
"$writer" "$captures/take one" "$captures/shot one.pcp"
cp "$captures/take one.pcv" "$captures/take renamed"
cp "$captures/shot one.pcp" "$captures/shot renamed"
{ printf 'TOLVEX_KPT_V2'; tail -c +14 "$captures/shot one.pcp"; } > "$captures/shot other version"
type_cases=(
  "take one.pcv|$pcv"
  "take one_1.pcv|$pcv"
  "shot one.pcp|$pcp"
  "take renamed|$pcv"
  "shot renamed|$pcp"
  "shot other version|application/octet-stream"
)

echo "== XDG folders of their own, with another application, another type and other defaults in them"
home="$tmp/home A" data="$tmp/data A" config="$tmp/config A"
mkdir -p "$home" "$data/applications" "$data/mime/packages" "$config"
cat > "$data/applications/viewer.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Name=Viewer
Exec=true %f
MimeType=image/png;
EOF
cat > "$data/mime/packages/notes.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-notes"><comment>Notes</comment><glob pattern="*.notes"/></mime-type>
</mime-info>
EOF
in_env update-mime-database "$data/mime"
in_env update-desktop-database -q "$data/applications"
# The photo type already names another application, which must stay behind Tessaline and come back.
printf '%s\n' '[Added Associations]' 'text/plain=editor.desktop;' '' '[Default Applications]' \
  'text/plain=editor.desktop' "$pcp=other.desktop" '' '[Removed Associations]' 'image/png=x.desktop;' \
  > "$config/mimeapps.list"
echo milk > "$captures/list.notes"

check_ne "before install, a recording has no type of ours" "$pcv" "$(filetype "$captures/take one.pcv")"
data_before=$(contents "$data")
config_before=$(contents "$config")
others_before=$(untouched "$tmp" "data A" "config A")

# A missing executable, and one whose path no desktop could run (GLib does not undo the "%%" that a
# "%" needs), are refused before anything is written.
mkdir "$tmp/log/100% sure"
printf '#!/bin/sh\n' > "$tmp/log/100% sure/tessaline"
chmod +x "$tmp/log/100% sure/tessaline"
for refused in "$tmp/no such/tessaline" "$tmp/log/100% sure/tessaline"; do
  status=0
  message=$(in_env TESSALINE_EXECUTABLE="$refused" bash "$script" install 2>&1) || status=$?
  check_ne "install of $refused exits with" 0 "$status"
  check_that "the refusal names the path: $message" grep -qF -- "$refused" <<< "$message"
  check_eq "a refused install leaves the data folder" "$data_before" "$(contents "$data")"
  check_eq "a refused install leaves the config folder" "$config_before" "$(contents "$config")"
done

run_script install TESSALINE_EXECUTABLE="$tessaline"
check_eq "install writes nothing outside the two XDG folders" "$others_before" "$(untouched "$tmp" "data A" "config A")"
entry="$data/applications/tessaline.desktop"
validate "$entry"
# xdg-utils takes the program as the first space-separated word of Exec, so it can only see a bare path;
# quoting is checked below with GLib, which launches the entry.
bare=yes
case "$tessaline" in *[!A-Za-z0-9/._+-]*) bare=no ;; esac
if [ "$bare" = yes ]; then
  check_eq "the entry passes the file as the only argument" "Exec=$tessaline %f" "$(grep '^Exec=' "$entry")"
fi
check_that "a MIME package in $data/mime/packages" test -f "$data/mime/packages/tessaline.xml"

for desktop in X-Generic GNOME; do  # mimetype (File::MimeInfo), then gio: two readers of the database
  for row in "${type_cases[@]}"; do
    check_eq "$desktop type of '${row%%|*}'" "${row#*|}" "$(filetype "$captures/${row%%|*}")"
  done
  check_eq "$desktop type of the other package's file" application/x-notes "$(filetype "$captures/list.notes")"
done
desktop=X-Generic
for type in "$pcv" "$pcp"; do
  [ "$bare" = no ] || check_eq "xdg-mime default for $type" tessaline.desktop "$(xdg_default "$type")"
  check_eq "gio default for $type" tessaline.desktop "$(gio_default "$type")"
done
check_that "the other application stays in the cache" grep -qx 'image/png=viewer.desktop;' "$data/applications/mimeinfo.cache"
check_eq "the photo type's earlier default follows Tessaline" "$pcp=tessaline.desktop;other.desktop" \
  "$(grep "^$pcp=" "$config/mimeapps.list")"
check_that "install keeps another default" grep -qx 'text/plain=editor.desktop' "$config/mimeapps.list"

# A second install changes nothing: no doubled defaults, the same databases.
data_installed=$(contents "$data")
config_installed=$(contents "$config")
run_script install TESSALINE_EXECUTABLE="$tessaline"
check_eq "a second install leaves the data folder" "$data_installed" "$(contents "$data")"
check_eq "a second install leaves the config folder" "$config_installed" "$(contents "$config")"

others_before=$(untouched "$tmp" "data A" "config A")
run_script uninstall
check_eq "uninstall writes nothing outside the two XDG folders" "$others_before" "$(untouched "$tmp" "data A" "config A")"
check_eq "uninstall gives back the data folder as it was" "$data_before" "$(contents "$data")"
check_eq "uninstall gives back the config folder as it was" "$config_before" "$(contents "$config")"

echo "== default XDG folders in an empty HOME, an executable whose path needs quoting"
home="$tmp/home B" data='' config=''
mkdir "$home"
stub_folder="$tmp/bin \$HOME \"q\" \`x\` it's (a\\b) ~"
mkdir "$stub_folder"
# Stands in for the editor, which would need a display: records the arguments a launcher passes.
cat > "$stub_folder/tessaline" <<'EOF'
#!/bin/sh
out="$(dirname "$0")/arguments"
printf '%s\n' "$#" "$@" > "$out.part" && mv "$out.part" "$out"
EOF
chmod +x "$stub_folder/tessaline"
others_before=$(untouched "$tmp" "home B")

run_script uninstall
check_eq "uninstall with nothing installed leaves HOME" "" "$(find "$home" -mindepth 1)"

run_script install TESSALINE_EXECUTABLE="$stub_folder/tessaline"
check_eq "install writes nothing outside HOME" "$others_before" "$(untouched "$tmp" "home B")"
check_eq "install writes in HOME only below the XDG defaults" $'./.config\n./.local\n./.local/share' \
  "$(cd "$home" && find . -mindepth 1 -not -path './.config/*' -not -path './.local/share/*' | sort)"
entry="$home/.local/share/applications/tessaline.desktop"
validate "$entry"
check_eq "recording type from the default data folder" "$pcv" "$(filetype "$captures/take one.pcv")"
for type in "$pcv" "$pcp"; do
  check_eq "gio default for $type" tessaline.desktop "$(gio_default "$type")"
done

# What a file manager does on a double-click: launch the entry with the file.
check_that "gio launch" in_env gio launch "$entry" "$captures/take one.pcv"
for _ in $(seq 50); do
  [ -f "$stub_folder/arguments" ] && break
  sleep 0.1
done
check_eq "the launched program's arguments" $'1\n'"$captures/take one.pcv" "$(cat "$stub_folder/arguments" 2>&1)"
rm -f "$stub_folder/arguments"

others_before=$(untouched "$tmp" "home B")
run_script uninstall
check_eq "uninstall writes nothing outside HOME" "$others_before" "$(untouched "$tmp" "home B")"
check_eq "uninstall leaves HOME empty" "" "$(find "$home" -mindepth 1)"

checks_done
