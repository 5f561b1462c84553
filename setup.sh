#!/usr/bin/env bash
# Installs the Debian packages the build needs; installs nothing when all are present.
set -euo pipefail

packages=(
  g++ clang cmake make ninja-build lld ccache python3 clang-format
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libmuparser-dev
  libsdbus-c++-dev dbus-daemon
  python3-dbus systemd  # the bus recipes (docs/bus-recipes.md): python3-dbus and busctl
  rt-tests
  alsa-utils
  qt6-base-dev libqt6opengl6-dev fonts-dejavu-core  # the station and its pages (Qt 6 Widgets)
  libcrypt-dev  # the station's password hashes (yescrypt)
  libgl1-mesa-dri libglu1-mesa-dev  # the drilling viewer: Mesa's llvmpipe and the GL headers
  xvfb xauth  # "xvfb-run ./run.sh" without a display (xvfb-run needs xauth)
  xdotool x11-apps  # the station's test under Xvfb: its keys and clicks, its grabs (xwd)
  tesseract-ocr  # the same test's reader of the numbers its grabs show
  poppler-utils  # the charts' printed PDF read back (pdfinfo, pdftoppm)
  tzdata  # the date tests run in UTC and Europe/Rome
  socat  # the TCP channel tests' independent peer
  libtiff-dev  # the vision library's 1-bit TIFF files
  libfftw3-dev  # the vision library's frequency-domain filters
  libpugixml-dev  # the EtherCAT network descriptions (ENI files) the configuration module reads
  libpcap-dev iproute2  # the EtherCAT devices' packet library; the wire tests' veth pair
  tshark  # the EtherCAT wire tests' and the CANopen dump's independent dissector
  python3-numpy  # the spectrum tests' oracle (numpy.fft.rfft2, run with /usr/bin/python3)
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev  # vision tests' oracle
  python3-skimage  # the vision tests' pictures (skimage/data)
  python3-ezdxf  # the DXF tests' independent oracle (run with /usr/bin/python3)
  python3-gammu  # the SMS PDU tests' independent oracle (run with /usr/bin/python3)
  libssl-dev openssl  # the mail client's TLS; openssl makes the tests' throwaway CA
  python3-aiosmtpd dovecot-pop3d mpack  # the mail tests' SMTP and POP3 peers, MIME oracle
  librecad-data openscad-testing-data  # DXF drawings nobody here wrote, for the reader's tests
  srecord  # srec_cat: the MECHATROLINK loader tests' TI-Tagged texts, written by another hand
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# dovecot's own service must not start while apt installs it: the tests run their own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
