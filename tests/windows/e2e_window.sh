# kargolan.exe's window under wine driven by keyboard and mouse through xdotool, its texts read
# back through the clipboard. Sourced by end_to_end.sh; uses $wine64, $program (the program's
# wine process), $wid (its window, once shown) and $clipboard (clipboard_text.exe).

# wait_window <title regex> <seconds>: the id of the window once it is shown; empty if it is not,
# or if the program ended first.
wait_window() {
    local found="" i
    for ((i = 0; i < $2 * 10; i++)); do
        found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
        [ -n "$found" ] && break
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    echo "$found"
}

# keys <window> <xdotool command>...: that command with the keyboard focus on the window.
keys() { xdotool windowfocus --sync "$1" && shift && xdotool "$@"; }

# on_field <n>: the keyboard focus on the n-th widget after the link field in the window's order
# (0 the link field, 4 Start, 5 Stop, 6 the log pane). The link field is the first row's and
# covers the point a little right of the window's middle (its label is narrower than it).
on_field() {
    local width i
    width=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    xdotool windowraise "$wid" mousemove --window "$wid" $((width / 2 + 40)) 21 click 1
    sleep 0.3
    for ((i = 0; i < $1; i++)); do keys "$wid" key Tab; done
}

# copied <n>: the whole text of the n-th widget as on_field counts, through the clipboard.
copied() {
    on_field "$1"
    keys "$wid" key ctrl+a ctrl+c
    "$wine64" "$clipboard" 2>/dev/null | tr -d '\r' || true
}

# fill_in <link> <interval> <token> <chat>: the four fields, typed over what they hold; an empty
# chat leaves its field alone (for the finder to fill). Keys that reach a window before it is
# ready are lost; the link and chat fields are read back and typed again then (three times at
# most). Returns non-zero if they never held what was typed.
# The token field shows bullets and copies nothing out: the Bot API fake sees what it took.
fill_in() {
    local attempt
    for attempt in 1 2 3; do
        on_field 0
        keys "$wid" key ctrl+a
        keys "$wid" type --delay 10 "$1"
        keys "$wid" key Tab ctrl+a
        keys "$wid" type -- "$2"
        keys "$wid" key Tab ctrl+a
        keys "$wid" type --delay 10 -- "$3"
        if [ -n "$4" ]; then
            keys "$wid" key Tab ctrl+a
            keys "$wid" type -- "$4"
        fi
        [ "$(copied 0)" = "$1" ] && { [ -z "$4" ] || [ "$(copied 3)" = "$4" ]; } && return 0
        echo "note: the fields did not take every key (attempt $attempt), typing again"
        sleep 1
    done
    return 1
}
