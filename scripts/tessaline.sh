#!/usr/bin/env bash
# Set-up for a Debian 12 machine: installs what is missing, builds, then either starts the editor on the
# sample library ("start"), runs every test ("test"), the benchmarks ("bench") or a long fuzzing campaign
# ("fuzz"), takes the README's screenshots ("screenshots"), or registers the editor with the user's
# desktop ("install", undone by "uninstall").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [LIST...]: scripts/packages.txt and the given lists, one package a line.
install_packages() {
  local missing=() pkg list
  for list in "$root/scripts/packages.txt" "$@"; do
    while read -r pkg; do
      [ -n "$pkg" ] || continue
      dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < "$list"
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  # The SVG tests write numbers under a comma-decimal locale.
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    as_root sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
    as_root locale-gen >/dev/null
  fi
}

# Compilations are cached across runs and builds (release, sanitizers, fuzzing): a second run after
# a small change recompiles only what changed. Paths are taken relative to the checkout and the
# build folder is left out of the key, so that another clone of the project hits the same entries.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# build DIR TARGET [cmake options...]; TARGET "all" builds everything the options enable.
build() {
  local dir=$1 target=$2; shift 2
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$root/$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs" --target "$target"
}

# Installs what is missing, builds the release program and the sample tool, and writes the sample
# library if it is missing; samples names its folder.
build_with_samples() {
  install_packages
  build build-release all -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF
  samples=${TESSALINE_SAMPLES:-${HOME:-.}/Tessaline Samples}
  if [ ! -d "$samples" ]; then
    # Written beside and renamed into place, so an interrupted run never leaves a partial library
    # that later starts would take as complete.
    local partial="$samples.partial-$$"
    rm -rf "$partial"
    "$root/build-release/tools/tessaline-samples" "$partial"
    mv -T "$partial" "$samples"
  fi
}

start() {
  build_with_samples
  exec "$root/build-release/tessaline" "$samples"
}

# The README's pictures of the screens, taken from the program on the sample library.
screenshots() {
  build_with_samples
  bash "$root/scripts/screenshots.sh" "$root/build-release/tessaline" "$samples" "$root/docs/images"
}

# The sanitizer builds use -O1 with line tables only: they compile in about half the time of -O2 -g,
# and reports still name file and line.
sanitizer_build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# The fuzz build: clang, libFuzzer, every library instrumented. TESSALINE_FUZZ_BUILD names another
# build folder.
fuzz_dir=${TESSALINE_FUZZ_BUILD:-build-fuzz}
build_fuzzers() {
  build "$fuzz_dir" fuzzers "${sanitizer_build_flags[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSALINE_FUZZ=ON -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF
}

run_tests() {
  # Packages only the tests and benchmarks use (such as the local Slurm cluster's) stay off a machine
  # that only starts the editor.
  install_packages "$root/scripts/test-packages.txt"
  build build-release all -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=ON -DTESSALINE_BENCH=ON
  ctest --test-dir "$root/build-release" --output-on-failure -j "$jobs"
  build build-asan all "${sanitizer_build_flags[@]}" -DTESSALINE_SANITIZE=ON -DTESSALINE_TESTS=ON -DTESSALINE_BENCH=OFF
  # Mesa's llvmpipe, loaded with dlopen, uses dynamic TLS that LeakSanitizer misreads at exit
  # (a bogus DTLS range crashes its tracer), so dynamic TLS is not tracked.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
  build_fuzzers
  ctest --test-dir "$root/$fuzz_dir" --output-on-failure -j "$jobs"
}

# fuzz_target NAME SECONDS: one fuzzer for SECONDS on a fresh copy of its corpus (its generated seeds
# and saved inputs). A finding ends a libFuzzer run; it starts again on the grown corpus until the time
# is used, keeping an input only for a fault (kind and top stack frames) not seen before. Kept inputs
# go beside the saved ones, where the tests replay them. Ends with a line for the summary.
fuzz_target() {
  local name=$1 seconds=$2 bin=$root/$fuzz_dir/tests/fuzz
  local work=$root/$fuzz_dir/fuzz-campaign/$name saved=$root/tests/fuzz/regressions/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/found"
  "$bin/fuzz_seeds" "$name" "$work/corpus" || return 1
  if [ -d "$saved" ]; then find "$saved" -maxdepth 1 -type f -exec cp -t "$work/corpus" {} +; fi
  local start=$SECONDS left=$seconds run=0 executions=0 findings=0 seen=$'\n' log unit kind token
  while [ "$left" -gt 0 ]; do
    run=$((run + 1))
    log=$work/run-$run.log
    ASAN_OPTIONS=intercept_tls_get_addr=0:dedup_token_length=3 MESA_SHADER_CACHE_DISABLE=true \
      LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
      "$bin/fuzz_$name" -seed="$run" -max_total_time="$left" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
      -report_slow_units=1 -print_final_stats=1 -artifact_prefix="$work/found/" "$work/corpus" >"$log" 2>&1 || true
    executions=$((executions + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    token=$(sed -n 's/^DEDUP_TOKEN: //p' "$log" | tail -n 1)
    while read -r unit; do
      [ -f "$unit" ] || continue
      kind=${unit##*/}
      kind=${kind%-*}
      if [ -e "$saved/${unit##*/}" ] || { [ "$kind" != slow-unit ] && [[ $seen == *$'\n'"$kind $token"$'\n'* ]]; }; then
        rm -f "$unit"
        continue
      fi
      [ "$kind" = slow-unit ] || seen+="$kind $token"$'\n'
      mkdir -p "$saved"
      mv "$unit" "$saved/"
      findings=$((findings + 1))
      echo "$name: $kind kept as $saved/${unit##*/} (log $log)"
    done < <(sed -n 's/.*Test unit written to //p' "$log")
    # A saved input that still fails stops the target: every run would stop on it.
    grep -q 'INITED' "$log" || { echo "$name: a saved input fails before fuzzing starts (log $log)"; break; }
    left=$((seconds - (SECONDS - start)))
  done
  local elapsed=$((SECONDS - start))
  printf '%-16s %9d exec/s %12d executions %4d findings\n' "$name" $((executions / (elapsed > 0 ? elapsed : 1))) \
    "$executions" "$findings" | tee "$work/summary"
}

# Every fuzz target for SECONDS (default 600), two at a time, then a summary; fails on any finding.
run_fuzzing() {
  local seconds=$1 names name running=0
  [[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
  install_packages
  build_fuzzers
  mapfile -t names < <(sed -n 's/^tessaline_fuzzer(\([a-z0-9_]*\) .*/\1/p' "$root/tests/fuzz/CMakeLists.txt")
  echo "Fuzzing ${#names[@]} targets for $seconds s each, two at a time"
  for name in "${names[@]}"; do
    if [ "$running" -ge 2 ]; then
      wait -n || true
      running=$((running - 1))
    fi
    fuzz_target "$name" "$seconds" &
    running=$((running + 1))
  done
  wait
  echo "Summary (corpora and logs in $root/$fuzz_dir/fuzz-campaign):"
  local total=0 line
  for name in "${names[@]}"; do
    line=$(cat "$root/$fuzz_dir/fuzz-campaign/$name/summary" 2>/dev/null) || line="$name: did not finish"
    echo "$line"
    if [[ $line =~ ([0-9]+)\ findings$ ]]; then total=$((total + BASH_REMATCH[1])); else total=$((total + 1)); fi
  done
  [ "$total" -eq 0 ]
}

run_benchmarks() {
  install_packages "$root/scripts/test-packages.txt"
  build build-release all -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=ON -DTESSALINE_BENCH=ON
  local bench
  for bench in "$root"/build-release/bench/bench_*; do
    [ -x "$bench" ] && "$bench"
  done
}

# Desktop integration, per user and without root: a desktop entry, the two capture types and the
# editor as their default application, so that a file manager opens a capture with a double-click.
desktop_id=tessaline.desktop
mime_package=tessaline.xml
capture_types=(application/x-tessaline-pcv application/x-tessaline-pcp)
# What update-mime-database writes beside packages/; only a folder with no package left loses them.
mime_index_files=(XMLnamespaces aliases generic-icons globs globs2 icons magic mime.cache subclasses treemagic types version)

die() {
  echo "$0: $*" >&2
  exit 1
}

# XDG base folders; a relative value is ignored, as the XDG rules say.
xdg_data_home() {
  case "${XDG_DATA_HOME:-}" in
    /*) printf '%s\n' "$XDG_DATA_HOME" ;;
    *) [ -n "${HOME:-}" ] || die "HOME is not set"; printf '%s\n' "$HOME/.local/share" ;;
  esac
}

xdg_config_home() {
  case "${XDG_CONFIG_HOME:-}" in
    /*) printf '%s\n' "$XDG_CONFIG_HOME" ;;
    *) [ -n "${HOME:-}" ] || die "HOME is not set"; printf '%s\n' "$HOME/.config" ;;
  esac
}

# One argument of a desktop entry's Exec key: quoted when it holds a reserved character, then
# backslashes escaped once more because the value is also a string. Bare paths stay bare, as xdg-utils
# reads the program as the first space-separated word. A "%" would have to be written "%%", which GLib
# does not undo when it looks for the program, so such paths are refused like control characters.
desktop_exec_arg() {
  local arg=$1
  case "$arg" in *$'\n'* | *$'\t'* | *$'\r'* | *%*) return 1 ;; esac
  case "$arg" in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      arg=${arg//'\'/'\\'}
      arg=${arg//'"'/'\"'}
      arg=${arg//'`'/'\`'}
      arg=${arg//'$'/'\$'}
      arg="\"$arg\""
      ;;
  esac
  printf '%s' "${arg//'\'/'\\'}"
}

# Writes standard input to $1 through a file beside it, so readers never see half a file; a symbolic
# link keeps pointing at the same file, which keeps its permissions.
write_atomically() {
  local dest=$1 tmp
  [ -L "$dest" ] && dest=$(readlink -f -- "$dest")
  tmp="$dest.new-$$"
  cat > "$tmp"
  [ -e "$dest" ] && chmod --reference="$dest" "$tmp"
  mv -f -- "$tmp" "$dest"
}

require_desktop_tools() {
  local tool missing=()
  for tool in update-mime-database update-desktop-database; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || die "missing ${missing[*]} (Debian packages shared-mime-info and desktop-file-utils)"
}

# Shared by both mimeapps.list rewrites: the key of a "key=value" line, and a value's list of
# applications without Tessaline (unchanged when it was not there).
mimeapps_awk_functions='
    function key(line) { sub(/=.*/, "", line); gsub(/^[ \t]+|[ \t]+$/, "", line); return line }
    function without_app(v,   items, n, i, out, found) {
      n = split(v, items, ";"); out = ""
      for (i = 1; i <= n; i++) if (items[i] == app) found = 1; else if (items[i] != "") out = out items[i] ";"
      if (!found) return v
      if (out != "" && v !~ /;$/) sub(/;$/, "", out)
      return out
    }
'

# mimeapps.list with Tessaline first among the defaults of the capture types. An existing value is
# kept after it, in place and as written, so that removing Tessaline gives back the same line.
mimeapps_add() {
  awk -v app="$desktop_id" -v types="${capture_types[*]}" "$mimeapps_awk_functions"'
    function value(line) { sub(/^[^=]*=/, "", line); return line }
    BEGIN { n = split(types, list, " "); for (i = 1; i <= n; i++) ours[list[i]] = 1 }
    FNR == 1 { section = 0 }
    /^\[/ { section = ($0 ~ /^\[Default Applications\][ \t]*$/) }
    pass == 1 { if (section && (key($0) in ours) && !(key($0) in old)) old[key($0)] = without_app(value($0)); next }
    /^\[/ {
      print
      if (section && !added) {
        for (i = 1; i <= n; i++) if (!(list[i] in old)) print list[i] "=" app ";"
        added = 1
      }
      next
    }
    section && (key($0) in ours) {
      if (!(key($0) in done)) print key($0) "=" app ";" old[key($0)]
      done[key($0)] = 1
      next
    }
    { print }
    END {
      if (!added) {
        print "[Default Applications]"
        for (i = 1; i <= n; i++) print list[i] "=" app ";"
      }
    }' pass=1 "$1" pass=2 "$1"
}

# mimeapps.list without Tessaline; a default that named only Tessaline goes, and so does a section
# that held nothing else.
mimeapps_remove() {
  awk -v app="$desktop_id" -v types="${capture_types[*]}" "$mimeapps_awk_functions"'
    function end_section() { if (held != "" && !removed) print held; held = "" }
    BEGIN { n = split(types, list, " "); for (i = 1; i <= n; i++) ours[list[i]] = 1 }
    /^\[/ {
      end_section()
      section = ($0 ~ /^\[Default Applications\][ \t]*$/)
      if (section) { held = $0; removed = 0; next }
      print
      next
    }
    section && (key($0) in ours) {
      v = $0; sub(/^[^=]*=/, "", v)
      rest = without_app(v)
      if (rest == "") { removed = 1; next }
      if (rest != v) $0 = key($0) "=" rest
    }
    {
      if (held != "") { print held; held = "" }
      print
    }
    END { end_section() }' "$1"
}

desktop_install() {
  local exe
  if [ -n "${TESSALINE_EXECUTABLE:-}" ]; then
    exe=$TESSALINE_EXECUTABLE
  else
    install_packages
    exe=$root/build-release/tessaline
    [ -x "$exe" ] || build build-release tessaline -DCMAKE_BUILD_TYPE=Release
  fi
  case "$exe" in /*) ;; *) exe=$PWD/$exe ;; esac
  [ -f "$exe" ] && [ -x "$exe" ] || die "not an executable file: $exe"
  require_desktop_tools

  local data config exec_arg
  data=$(xdg_data_home)
  config=$(xdg_config_home)
  exec_arg=$(desktop_exec_arg "$exe") || die "a desktop entry cannot name a path with a line break, tab or \"%\": $exe"
  mkdir -p "$data/applications" "$data/mime/packages" "$config"

  # TryExec is a plain string: only backslashes are escaped.
  local line try_exec=${exe//'\'/'\\'}
  while IFS= read -r line; do
    line=${line//@EXEC@/"$exec_arg"}
    printf '%s\n' "${line//@TRYEXEC@/"$try_exec"}"
  done < "$root/scripts/desktop/tessaline.desktop.in" | write_atomically "$data/applications/$desktop_id"
  write_atomically "$data/mime/packages/$mime_package" < "$root/scripts/desktop/tessaline-mime.xml"
  update-mime-database "$data/mime"
  update-desktop-database -q "$data/applications"

  local list=$config/mimeapps.list
  [ -e "$list" ] || : > "$list"
  mimeapps_add "$list" | write_atomically "$list"

  echo "Tessaline is now the application for PCV recordings (*.pcv) and PCP photos (*.pcp):"
  echo "  $data/applications/$desktop_id (runs $exe)"
  echo "  $data/mime/packages/$mime_package"
  echo "  $list"
}

remove_empty_folders() {
  local folder
  for folder in "$@"; do
    [ -d "$folder" ] && rmdir -- "$folder" 2>/dev/null || true
  done
}

desktop_uninstall() {
  local data config
  data=$(xdg_data_home)
  config=$(xdg_config_home)
  local apps=$data/applications mime=$data/mime list=$config/mimeapps.list

  rm -f -- "$apps/$desktop_id" "$mime/packages/$mime_package"
  if [ -d "$apps" ]; then
    if [ -n "$(find "$apps" -name '*.desktop' -print -quit)" ]; then
      require_desktop_tools
      update-desktop-database -q "$apps"
    else
      rm -f -- "$apps/mimeinfo.cache"
    fi
  fi
  if [ -d "$mime" ]; then
    if [ -n "$(find "$mime/packages" -maxdepth 1 -name '*.xml' -print -quit 2>/dev/null)" ]; then
      require_desktop_tools
      update-mime-database "$mime"
    else
      local type index
      for type in "${capture_types[@]}"; do rm -f -- "$mime/$type.xml"; done
      for index in "${mime_index_files[@]}"; do rm -f -- "$mime/$index"; done
    fi
  fi

  if [ -f "$list" ]; then
    local kept
    kept=$(mimeapps_remove "$list"; echo x)
    kept=${kept%x}
    if [ -z "${kept//[[:space:]]/}" ]; then
      rm -f -- "$list"
    elif [ "$kept" != "$(cat "$list"; echo x)" ]; then
      printf '%s' "$kept" | write_atomically "$list"
    fi
  fi

  remove_empty_folders "$apps" "$mime/packages" "$mime/application" "$mime" "$data" "$config"
  case "${XDG_DATA_HOME:-}" in /*) ;; *) remove_empty_folders "$HOME/.local" ;; esac
  echo "Tessaline's desktop entry, capture types and defaults are removed from $data and $config."
}

usage() {
  cat >&2 <<EOF
usage: $0 start|test|bench|fuzz [SECONDS]|screenshots|install|uninstall
  start      install what is missing, build, open the sample library (TESSALINE_SAMPLES: its folder)
  test       install what is missing, build and run every test
  bench      build and run the benchmarks
  fuzz       build the fuzzers and run each for SECONDS (default 600), two at a time, on a copy of its
             corpus; new failing inputs are kept in tests/fuzz/regressions/NAME/
  screenshots
             install what is missing, build, write the sample library if missing, then take the
             README's pictures of the screens on it, under an X server of their own, into docs/images/
  install    register Tessaline with this user's desktop: a desktop entry and the PCV/PCP types in
             \$XDG_DATA_HOME, Tessaline as their default in \$XDG_CONFIG_HOME/mimeapps.list; builds
             build-release/tessaline if missing, or registers TESSALINE_EXECUTABLE=PATH instead
  uninstall  remove what install wrote
EOF
  exit 2
}

case "${1:-}" in
  start) start ;;
  test) run_tests ;;
  bench) run_benchmarks ;;
  fuzz) run_fuzzing "${2:-600}" ;;
  screenshots) screenshots ;;
  install) desktop_install ;;
  uninstall) desktop_uninstall ;;
  *) usage ;;
esac
