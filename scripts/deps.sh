# Installs, with apt-get, the Debian 12 packages the project needs that are
# missing; does nothing when all are there. Sourced by scripts/run,
# scripts/test and scripts/viewer. The last line is kiv_bench_rtsp's
# reference server (gst-rtsp-server through its Python bindings).
KIV_PACKAGES="build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libpng-dev libsdl1.2-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg sox socat xorriso fdisk e2fsprogs python3-aiosmtpd openssl unifont xvfb xauth
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0"

# kiv_install_deps [STAMP]: with STAMP, a file newer than the package
# database and this script means that nothing has changed since the last
# check, which is then skipped (KIV_DPKG_STATUS names another package
# database, for tests); the stamp is renewed after a check that
# found (or made) everything installed. Returns non-zero, having said why,
# when a package could not be installed.
kiv_install_deps() {
  local stamp="${1:-}"
  if [ -n "$stamp" ] && [ "$stamp" -nt "${KIV_DPKG_STATUS:-/var/lib/dpkg/status}" ] &&
     [ "$stamp" -nt scripts/deps.sh ]; then
    return 0
  fi
  kiv_check_deps || return 1
  if [ -n "$stamp" ]; then mkdir -p "$(dirname "$stamp")" && touch "$stamp"; fi
  return 0
}

# The packages of KIV_PACKAGES that dpkg does not hold as installed, one
# line, space-separated. dpkg-query exits 1 when any named package was
# never installed (the normal case on a fresh machine) and still names the
# ones it knows, so its status says nothing here.
kiv_missing_deps() {
  local installed missing="" p
  installed=" $( { dpkg-query -W -f='${Package}:${db:Status-Status} ' $KIV_PACKAGES 2>/dev/null || true; } |
    tr ' ' '\n' | sed -n 's/:installed$//p' | tr '\n' ' ') "
  for p in $KIV_PACKAGES; do
    case "$installed" in *" $p "*) ;; *) missing="$missing $p" ;; esac
  done
  echo "${missing# }"
}

# kiv_apt LOG ARGS...: one apt-get run (its output in LOG) that waits its
# turn while another process holds the package manager's lock (another
# set-up, an upgrade), saying so once: at most KIV_APT_LOCK_WAIT seconds
# (default 30 minutes), looking again every KIV_APT_LOCK_POLL seconds.
# apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout), but "update"
# fails at once on the package lists' lock, so the run is tried again.
# Runs apt-get through kiv_check_deps's $sudo.
kiv_apt() {
  local log="$1" wait="${KIV_APT_LOCK_WAIT:-1800}" poll="${KIV_APT_LOCK_POLL:-2}" start=$SECONDS left=0 said=0
  shift
  # The first try does not wait, so that a wait is said at once.
  while ! $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" >"$log" 2>&1; do
    grep -q "Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock directory" "$log" || return 1
    if [ "$said" = 0 ]; then
      echo "deps: another process holds the package manager's lock (another set-up, an upgrade); waiting for it, at most $wait s"
      said=1
    fi
    left=$((wait - (SECONDS - start)))
    if [ "$left" -le 0 ]; then
      echo "deps: the package manager's lock was not released within $wait s" >&2
      return 1
    fi
    sleep "$poll"
  done
  if [ "$said" = 1 ]; then echo "deps: the package manager's lock is free after $((SECONDS - start)) s; going on"; fi
  return 0
}

kiv_check_deps() {
  local missing sudo="" log
  missing=$(kiv_missing_deps)
  [ -z "$missing" ] && return 0
  echo "installing: $missing"
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps: these packages are missing and sudo is not here; as root run:" >&2
      echo "  apt-get install $missing" >&2
      return 1
    fi
    sudo="sudo"
  fi
  log=$(mktemp)
  if ! kiv_apt "$log" update -qq; then
    echo "deps: apt-get update failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  if ! kiv_apt "$log" install -y -qq --no-install-recommends $missing; then
    echo "deps: apt-get install failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  missing=$(kiv_missing_deps)
  if [ -n "$missing" ]; then
    echo "deps: apt-get reported success but these are still not installed: $missing" >&2
    return 1
  fi
  echo "installed."
}
