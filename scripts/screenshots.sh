#!/usr/bin/env bash
# screenshots.sh EXECUTABLE LIBRARY OUTPUT_FOLDER
#
# Takes the README's pictures of the editor: runs EXECUTABLE on a private X server of 1600 x 1000,
# clicks through its screens with xdotool and writes 01-browser.png, 02-version-choice.png,
# 03-video-editor.png, 04-video-export.png, 05-batch-queue.png and 06-photo-editor.png into
# OUTPUT_FOLDER, replacing the ones there only once all six are taken.
#
# LIBRARY is the sample library (tessaline-samples): the pictures show its RGB recording, another
# recording and its colour photo by name. Nothing is written into LIBRARY or the user's settings: the
# program runs with HOME and the XDG folders in a temporary folder, on a folder of links to (or
# copies of) the library's captures, where it saves the versions it shows. The temporary folder goes
# when the script ends, however it ends.
set -euo pipefail

rgb_recording=walk_frm3_rgb_segmented
other_recording=walk_frm2_embedded
colour_photo=photo_figure_colour
pictures=(01-browser.png 02-version-choice.png 03-video-editor.png 04-video-export.png 05-batch-queue.png
  06-photo-editor.png)

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

[ $# -eq 3 ] || die "usage: $0 EXECUTABLE LIBRARY OUTPUT_FOLDER"

# The driving part runs inside xvfb-run, which the script starts on itself: the pointer and keys of
# the user's own display are never touched. The server never resets: it would reset each time its
# last client (an xdotool or import call) leaves, and a connection made during a reset fails.
if [ "${TESSALINE_SCREENSHOTS_XVFB:-}" != 1 ]; then
  exe=$(realpath -e -- "$1") || die "no such executable: $1"
  library=$(realpath -e -- "$2") || die "no such library folder: $2"
  [ -f "$exe" ] && [ -x "$exe" ] || die "not an executable file: $exe"
  [ -d "$library" ] || die "not a folder: $library"
  for capture in "$rgb_recording.pcv" "$other_recording.pcv" "$colour_photo.pcp"; do
    [ -f "$library/$capture" ] || die "$library has no $capture (write the sample library with tessaline-samples)"
  done
  for tool in xvfb-run xdotool import convert; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (Debian packages xvfb, xdotool and imagemagick)"
  done
  mkdir -p -- "$3"
  output=$(realpath -e -- "$3")
  TESSALINE_SCREENSHOTS_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash "$0" "$exe" "$library" "$output"
fi
unset TESSALINE_SCREENSHOTS_XVFB

exe=$1 library=$2 output=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-screenshots.XXXXXX")
program=

stop_program() {
  if [ -n "$program" ]; then
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
  fi
}

cleanup() {
  stop_program
  rm -rf -- "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

[ "$(xdotool getdisplaygeometry)" = "1600 1000" ] || die "the X server is not 1600 x 1000"

# A home of its own, with the library's captures in it as a user would keep them.
home=$tmp/home
view=$home/$(basename -- "$library")
mkdir -p "$home/.config" "$home/.cache" "$home/.local/share" "$home/.local/state" "$view"
mkdir -m 700 "$tmp/runtime"
# Captures only: version documents stay behind, so the versions shown are the ones made here.
find "$library" -maxdepth 1 -type f \( -name '*.pcv' -o -name '*.idx' -o -name '*.pcp' -o -name '*.bin' \
  -o -name 'render_params_*.json' -o -name '*.jpg' \) -print0 |
  while IFS= read -r -d '' file; do
    ln -- "$file" "$view/" 2>/dev/null || cp -p -- "$file" "$view/"
  done

shots=$tmp/shots
mkdir "$shots"
screen=$tmp/screen.ppm

fail() {
  import -window root "$output/screenshots-failure.png" 2>/dev/null || true
  echo "$(basename "$0"): $* (the screen is in $output/screenshots-failure.png)" >&2
  if [ -s "$tmp/program.log" ]; then
    echo "--- the program's output:" >&2
    tail -n 40 "$tmp/program.log" >&2
  fi
  exit 1
}

# The program reads the pointer once per frame: the button is held across frames, and the pointer
# stays still after the release until a frame has seen it there.
click() {
  xdotool mousemove "$1" "$2" sleep 0.2 mousedown 1 sleep 0.25 mouseup 1 sleep 0.35
}

# drag X Y TO_X: a horizontal drag with the left button.
drag() {
  xdotool mousemove "$1" "$2" sleep 0.2 mousedown 1 sleep 0.2 mousemove "$3" "$2" sleep 0.25 \
    mousemove "$3" "$2" sleep 0.2 mouseup 1 sleep 0.35
}

# Keys are read once per frame too, so they are held across frames.
press() {
  xdotool keydown "$1" sleep 0.15 keyup "$1" sleep 0.2
}

grab_screen() {
  import -window root -depth 8 "$screen"
}

# colour X Y: the pixel's colour on the last grabbed screen, as RRGGBB.
colour() {
  convert "$screen" -format "%[hex:p{$1,$2}]" info:
}

# The title bar of a window or dialog: the dark style's blue.
title_bar_at() {
  grab_screen
  local c
  c=$(colour "$1" "$2")
  [ $((16#${c:4:2})) -gt 100 ] && [ $((16#${c:4:2})) -gt $((16#${c:0:2} + 50)) ]
}

# lit_over X Y WIDTH HEIGHT SHARE: more than SHARE (0 to 1) of the rectangle is brighter than the
# windows' dark backgrounds.
lit_over() {
  grab_screen
  local share
  share=$(convert "$screen" -crop "$3x$4+$1+$2" +repage -colorspace gray -threshold 20% -format '%[fx:mean]' info:)
  awk -v share="$share" -v limit="$5" 'BEGIN { exit !(share > limit) }'
}

screen_sum() {
  import -window root "$@" rgb:- | md5sum
}

# settle SECONDS: waits until the screen has not changed for about a second.
settle() {
  local deadline=$((SECONDS + $1)) last='' now stable=0
  while [ "$stable" -lt 4 ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the screen never stopped changing"
    now=$(screen_sum)
    if [ "$now" = "$last" ]; then stable=$((stable + 1)); else stable=0; fi
    last=$now
    sleep 0.2
  done
}

# Where the pointer rests between clicks on the current screen, hovering nothing: a hovered button
# changes colour and may show a tooltip, which a check could take for the click's effect.
rest=(1000 600)

park() {
  xdotool mousemove "${rest[@]}" sleep 0.2
}

# click_until X Y COMMAND...: clicks at X Y until COMMAND succeeds, so that a press a busy frame
# missed is repeated.
click_until() {
  local x=$1 y=$2 attempt deadline
  shift 2
  for attempt in 1 2 3 4; do
    click "$x" "$y"
    park
    deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ]; do
      "$@" && return 0
      sleep 0.2
    done
  done
  fail "a click at $x, $y did not do its part"
}

# click_until_changed X Y WIDTHxHEIGHT+LEFT+TOP: clicks until that part of the screen changes.
click_until_changed() {
  local before
  park
  before=$(screen_sum -crop "$3")
  click_until "$1" "$2" region_differs "$3" "$before"
}

region_differs() {
  [ "$(screen_sum -crop "$1")" != "$2" ]
}

# take NAME X Y: the picture, once the screen is still, with the pointer at X Y where it hovers
# nothing that shows a tooltip or a highlight.
take() {
  xdotool mousemove "$2" "$3" sleep 0.3
  settle 120
  import -window root "$shots/$1"
}

# wait_for WHAT SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "gave up waiting for $what"
    sleep 0.2
  done
}

window_shown() {
  kill -0 "$program" 2>/dev/null || fail "the program ended"
  xdotool search --onlyvisible --name '^Tessaline$' >/dev/null 2>&1
}

# The window stays black until the program's first frame, which paints all of it.
window_drawn() {
  grab_screen
  [ "$(colour 2 997)" != 000000 ]
}

start_program() {
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$tmp/runtime" \
    "$exe" "$1" >>"$tmp/program.log" 2>&1 &
  program=$!
  wait_for "the window" 60 window_shown
  wait_for "the first frame" 60 window_drawn
}

# --- The video editor on the RGB recording -------------------------------------------------------
# The edit panel: tracked slider rows, their keyframe diamonds; a grab's centre runs from x = 15 to
# 404 over the slider's range.
diamond_x=430
point_size_y=153
sampling_y=209
max_dist_y=259
cam_z_y=391
# The timeline: its scrubber, and the control row as it is with no track selected.
scrubber_y=947
controls_y=919
in_point_x=262
out_point_x=294
save_x=545
export_video_x=640

diamond_filled() {
  grab_screen
  local c
  c=$(colour "$diamond_x" "$1")
  [ $((16#${c:0:2})) -gt 200 ]
}

slider_x() {  # VALUE MIN MAX
  awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { printf "%d", 15 + (v - lo) / (hi - lo) * 389 + 0.5 }'
}

# The centre of the grab in a slider row; a slider with a key shows its grab in the style's blue.
grab_x() {
  grab_screen
  convert "$screen" -crop "404x1+8+$1" +repage -depth 8 txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $5 > 180 && $3 < 110 { sum += $1; n++ } END { if (n) printf "%d", 8 + sum / n }'
}

# key ROW_Y [VALUE MIN MAX]: a key on the row's track at the current frame, then its value.
key() {
  local y=$1 attempt from to
  diamond_filled "$y" || click_until "$diamond_x" "$y" diamond_filled "$y"
  [ $# -gt 1 ] || return 0
  to=$(slider_x "$2" "$3" "$4")
  for attempt in 1 2 3 4; do
    from=$(grab_x "$y")
    [ -n "$from" ] || fail "no slider grab in the row at y = $y"
    [ "$from" -lt $((to - 2)) ] || [ "$from" -gt $((to + 2)) ] || return 0
    [ "$attempt" = 4 ] || drag "$from" "$y" "$to"
  done
  fail "the slider in the row at y = $y did not take its value"
}

# Moves to a share (0 to 1) of the recording with a click on the scrubber; the time field follows.
to_frame_share() {
  click_until_changed "$(awk -v s="$1" 'BEGIN { printf "%d", 14 + s * 1572 }')" "$scrubber_y" 300x30+0+970
}

saved_versions() {
  local project=$view/${rgb_recording}_projects.json
  [ -f "$project" ] || { echo 0; return; }
  grep -o "\"${rgb_recording}_[0-9]*\"" "$project" | sort -u | wc -l
}

more_versions_than() {
  [ "$(saved_versions)" -gt "$1" ]
}

# "保存" with no track selected: a click on the edit panel's empty space clears the selection,
# which takes the interpolation combo out of the control row.
save_version() {
  local before
  before=$(saved_versions)
  click 200 700
  settle 60
  click_until "$save_x" "$controls_y" more_versions_than "$before"
}

viewer_shows_cloud() {
  lit_over 900 300 680 480 0.08
}

start_program "$view/$rgb_recording.pcv"
wait_for "the recording's point cloud" 120 viewer_shows_cloud
settle 60

# Version 1: point size and mapping distance from the start, the camera pushing in later on.
key "$point_size_y" 3.4 0.1 50
key "$max_dist_y" 5.0 0.1 15
to_frame_share 0.5
key "$cam_z_y"
to_frame_share 0.9
key "$cam_z_y" 4.3 1 10
save_version
# Version 2: fewer points from a quarter in.
to_frame_share 0.25
key "$sampling_y" 0.6 0.2 1
save_version

# "<< 返回": with saved versions the recording offers them, the newest chosen.
settle 60
click_until 225 47 title_bar_at 800 10
wait_for "the version previews" 120 lit_over 930 95 650 385 0.03
take 02-version-choice.png 1200 900

# "进入编辑  >", then an export range from a fifth to most of the recording, and a frame inside it.
click_until_changed 257 957 1600x1000+0+0
wait_for "the version's point cloud" 120 viewer_shows_cloud
settle 60
to_frame_share 0.2
click_until_changed "$in_point_x" "$controls_y" 1600x20+0+940
to_frame_share 0.85
click_until_changed "$out_point_x" "$controls_y" 1600x20+0+940
to_frame_share 0.63
take 03-video-editor.png 1000 820

click_until "$export_video_x" "$controls_y" title_bar_at 800 281
take 04-video-export.png 1300 900
stop_program

# --- The browser and the batch queue -------------------------------------------------------------
# The first card's preview and the plate of its selection mark, where the second card's preview
# would be, the search field, the bar and the batch queue's window.
first_card_x=610
first_card_y=160
mark_x=499
mark_y=99
second_card_x=770
bar_y=969
batch_x=136
export_settings_x=295
card_area=191F27

# Cards are in, and none still shows "生成预览…" (drawn in this colour) in place of its preview.
previews_drawn() {
  grab_screen
  [ "$(colour 490 "$first_card_y")" != "$card_area" ] &&
    [ "$(convert "$screen" -crop 1140x740+460+70 +repage -fill black +opaque '#9BA8B8' -fill white \
      -opaque '#9BA8B8' -format '%[fx:mean]' info:)" = 0 ]
}

one_card_shown() {
  grab_screen
  [ "$(colour 490 "$first_card_y")" != "$card_area" ] && [ "$(colour "$second_card_x" "$first_card_y")" = "$card_area" ]
}

first_card_marked() {
  grab_screen
  [ "$(colour "$mark_x" "$mark_y")" = 96CDFF ]
}

# search_for TEXT: replaces the search field's text.
search_for() {
  click 816 60
  xdotool keydown ctrl keydown a sleep 0.15 keyup a keyup ctrl sleep 0.2
  press BackSpace
  [ -z "$1" ] || xdotool type --delay 40 "$1"
}

# mark NAME: finds the capture by its name and marks its card.
mark() {
  search_for "$1"
  wait_for "$1 alone in the grid" 30 one_card_shown
  first_card_marked || click_until "$first_card_x" "$first_card_y" first_card_marked
}

rest=(1000 700)
start_program "$view"
wait_for "the captures' previews" 180 previews_drawn
take 01-browser.png 800 "$bar_y"

# "批量导出", three captures marked, "导出设置".
click_until_changed "$batch_x" "$bar_y" 600x40+0+950
mark "$rgb_recording"
mark "$other_recording"
mark "$colour_photo"
search_for ''
# Away from the search field, so that no caret blinks in the picture.
click "${rest[@]}"
click_until "$export_settings_x" "$bar_y" title_bar_at 800 167
take 05-batch-queue.png 1500 960
stop_program

# --- The photo editor on the colour photo, its middle mapping node selected ------------------------
rest=(1000 900)
start_program "$view/$colour_photo.pcp"
wait_for "the photo" 120 lit_over 600 200 900 600 0.08
click_until_changed 225 265 450x250+0+240
take 06-photo-editor.png 1000 900
stop_program

for picture in "${pictures[@]}"; do
  mv -f -- "$shots/$picture" "$output/$picture"
done
rm -f -- "$output/screenshots-failure.png"
echo "Screenshots in $output: ${pictures[*]}"
