# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$TOP/build"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# What another package manager (apt, dpkg, a software centre, unattended upgrades) holds
# while it works; apt-get fails at once on a lock that is held, so we wait for it first.
APT_LOCKS="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"
APT_WAIT=300  # seconds

apt_busy() {
  local held lock
  # The locks are fcntl locks: lslocks sees them, flock(1) would not.
  held=$(as_root lslocks --noheadings --raw --output PATH 2>/dev/null) || return 1
  for lock in $APT_LOCKS; do
    if grep -qxF "$lock" <<<"$held"; then return 0; fi
  done
  return 1
}

wait_for_apt() {
  local waited=0
  apt_busy || return 0
  echo "Waiting for another package manager to finish (at most $((APT_WAIT / 60)) minutes)"
  while apt_busy; do
    if [ "$waited" -ge "$APT_WAIT" ]; then
      echo "Another package manager still holds its lock after $((APT_WAIT / 60)) minutes;" \
        "run this again once it has finished" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$TOP/scripts/packages.txt" | grep -v '^\s*$')
  for package in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    wait_for_apt
    as_root apt-get update -qq
    # One that starts between the check and the install is waited for by apt itself.
    wait_for_apt
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout="$APT_WAIT" "${missing[@]}" >/dev/null
  fi
}

build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$TOP" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  echo "Building in $BUILD"
  if ! cmake --build "$BUILD" -j "$(nproc)" >"$BUILD/build.log" 2>&1; then
    cat "$BUILD/build.log" >&2
    echo "The build failed (log: $BUILD/build.log)" >&2
    exit 1
  fi
}
