# The big-endian build: Debian's s390x cross compiler and the s390x sysroot
# (scripts/sysroot.sh).  Its programs run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VAKO_CROSS_TRIPLET s390x-linux-gnu)
set(VAKO_CROSS_MULTIARCH s390x-linux-gnu)
set(VAKO_CROSS_LOADER /lib/ld64.so.1)
set(VAKO_SYSROOT_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../appliance/qemu-run;s390x")
# How its programs run here, as scripts/test.sh reports it.
set(VAKO_RUNS "under qemu-s390x" CACHE INTERNAL "")
