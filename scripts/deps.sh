# Installs, with apt-get, the Debian 12 packages the project needs that are
# missing; does nothing when all are there. Sourced by scripts/run and
# scripts/test.
KIV_PACKAGES="build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libpng-dev libsdl1.2-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg sox socat xorriso fdisk e2fsprogs python3-aiosmtpd openssl unifont
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav"

# kiv_install_deps [STAMP]: with STAMP, a file newer than the package
# database and this script means that nothing has changed since the last
# check, which is then skipped; the stamp is renewed after a check.
kiv_install_deps() {
  local stamp="${1:-}"
  if [ -n "$stamp" ] && [ "$stamp" -nt /var/lib/dpkg/status ] && [ "$stamp" -nt scripts/deps.sh ]; then
    return 0
  fi
  kiv_check_deps
  local rc=$?
  [ "$rc" -eq 0 ] || return "$rc"
  if [ -n "$stamp" ]; then mkdir -p "$(dirname "$stamp")" && touch "$stamp"; fi
}

kiv_check_deps() {
  # One query for every package: the installed ones are named back.
  local installed missing=""
  installed=" $(dpkg-query -W -f='${Package}:${db:Status-Status} ' $KIV_PACKAGES 2>/dev/null |
    tr ' ' '\n' | sed -n 's/:installed$//p' | tr '\n' ' ') "
  for p in $KIV_PACKAGES; do
    case "$installed" in *" $p "*) ;; *) missing="$missing $p" ;; esac
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
