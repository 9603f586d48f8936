#!/bin/sh
# Installs what the project needs on Debian 12 (idempotent):
#
#   scripts/install-deps.sh run    building and running it here (the demo):
#                                  the native build, PostgreSQL, iproute2...
#   scripts/install-deps.sh test   that and what only the tests need: the
#                                  cross compilers of the 32-bit (i386),
#                                  big-endian (s390x) and PowerPC builds,
#                                  the i386 and s390x sysroots
#                                  (scripts/sysroot.sh), qemu-user to run
#                                  foreign programs, clang for the fuzz
#                                  targets and the checks, the database tools,
#                                  the file server's configuration checker
#                                  and the rsync daemon
#
# The native build configures its tests and benchmarks too, so GoogleTest
# and Google Benchmark are part of "run".
#
# Nothing of another processor is installed on this machine: the foreign
# builds take their libraries from sysroots of Debian's packages unpacked
# beside the tree, so they never depend on this machine's package versions.
set -eu
cd "$(dirname "$0")/.."
RUN_PKGS="g++ cmake ninja-build pkg-config libicu-dev icu-devtools libdb5.3-dev libcrypt-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev iproute2 coreutils util-linux
      postgresql"
TEST_PKGS="clang libclang-rt-14-dev clang-format
      qemu-user mmdebstrap
      db5.3-util samba-common-bin rsync
      g++-i686-linux-gnu g++-s390x-linux-gnu g++-powerpc-linux-gnu"
SYSROOTS="i386 s390x"

case ${1-} in
run) pkgs=$RUN_PKGS sysroots="" ;;
test) pkgs="$RUN_PKGS $TEST_PKGS" sysroots=$SYSROOTS ;;
*) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
APT="$SUDO apt-get -o DPkg::Lock::Timeout=600"

missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    $APT install -y -q --no-install-recommends $missing ||
        { $APT update -q && $APT install -y -q --no-install-recommends $missing; }
fi
[ -z "$sysroots" ] || $SUDO scripts/sysroot.sh $sysroots
