# Sourced by the scripts that run the programs on loopback.

# Waits up to 20 s for the $3-th line (default 1) of $1 matching the extended regex $2 and prints it.
await_line() {
  local n=${3:-1}
  for _ in $(seq 200); do
    if line=$(grep -E "$2" "$1" 2>/dev/null | sed -n "${n}p") && [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "$(basename "$0"): nada de '$2' em $1:" >&2
  cat "$1" >&2
  return 1
}
