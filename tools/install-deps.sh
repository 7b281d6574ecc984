#!/bin/sh
# Installs the Debian packages Quorvel needs to build, test and run its demo.
# Does nothing when all are present; uses sudo when not run as root.
#   --fuzz   also clang and its libFuzzer runtime, for the fuzzing build
set -eu

PACKAGES="build-essential cmake pkg-config git
googletest libgtest-dev libgmock-dev libbenchmark-dev
libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev zlib1g-dev
libzmq3-dev libczmq-dev
iproute2 util-linux procps openssl curl time
lighttpd man-db groff-base"
if [ "${1:-}" = "--fuzz" ]; then
    PACKAGES="$PACKAGES clang libclang-rt-dev"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "install-deps: missing packages:$missing (run as root or install sudo)" >&2
        exit 1
    fi
fi

echo "install-deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

# Tests run lighttpd themselves, on 127.0.0.1 only; the package's own web
# server (port 80 on every interface) is not wanted, so a lighttpd installed
# here is stopped and kept from starting at boot.
case " $missing " in
*" lighttpd "*)
    if command -v systemctl >/dev/null 2>&1; then
        $SUDO systemctl disable --now lighttpd >/dev/null 2>&1 || true
    fi
    ;;
esac
