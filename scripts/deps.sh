# Installs, with apt-get, the Debian 12 packages the project needs that are
# missing; does nothing when all are there. Sourced by scripts/run and
# scripts/test.
KIV_PACKAGES="build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libpng-dev libsdl1.2-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg sox socat xorriso fdisk e2fsprogs python3-aiosmtpd openssl unifont
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav"

kiv_install_deps() {
  local missing=""
  for p in $KIV_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
