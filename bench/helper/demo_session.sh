#!/usr/bin/env bash
# The terminal half of the demo workload: types commands at a person's pace and runs them,
# over and over, in the terminal it runs in.
set -u
exec {pause}<> <(:) # `read -t` on a pipe nobody writes to: a sleep without a process
pause() { read -rt "$1" -u "$pause" || true; }

type_out() {
    local text=$1 i
    for ((i = 0; i < ${#text}; i++)); do
        printf '%s' "${text:i:1}"
        pause 0.$((8 + RANDOM % 10))
    done
    printf '\n'
}

commands=(
    "ls -l /usr/share | head -n 12"
    "cat /etc/os-release"
    "echo 'recording a demo of the new release'"
    "seq 1 8 | paste -sd ' '"
    "date"
    "df -h / | tail -n 1"
    "uname -a"
    "clear"
)
while true; do
    for command in "${commands[@]}"; do
        printf '\e[32mdemo@mavu\e[0m:\e[34m~\e[0m$ '
        pause 0.6
        type_out "$command"
        eval "$command"
        pause 1.5
    done
done
