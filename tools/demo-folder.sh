# Sourced by the demo scripts: the folder a demo works in. A demo empties only a folder that a demo made, known
# by the marker file it leaves there, so that a mistyped argument never deletes a folder of the user's.

demo_marker=.moltrix-demo

# The default folder of a demo, one per user: demo_default NAME.
demo_default() { echo "${TMPDIR:-/tmp}/$1-$(id -un)"; }

# Makes DIR afresh when a demo made it, or creates it; refuses any other existing folder.
demo_folder() {
  local dir=$1
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    if [ ! -d "$dir" ] || [ -L "$dir" ] || [ ! -f "$dir/$demo_marker" ]; then
      echo "$dir exists and was not made by a demo (no $demo_marker in it); name a new folder" >&2
      return 1
    fi
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  echo "made by a MOLTRIX demo script; the demos may empty this folder" >"$dir/$demo_marker"
}
