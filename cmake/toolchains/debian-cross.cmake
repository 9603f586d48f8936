# Common part of the toolchain files: Debian's cross compiler for
# VAKO_CROSS_TRIPLET, the libraries' multiarch directory VAKO_CROSS_MULTIARCH.
#
# With VAKO_SYSROOT_ARCH set, the libraries and headers (ICU, Berkeley DB,
# libcrypt, GoogleTest, the C and C++ libraries) come from the sysroot that
# scripts/sysroot.sh made of Debian's packages of that processor, and from
# nowhere else: never from this machine's own multiarch folders, whatever it
# has installed.  The programs name the sysroot's dynamic loader
# (VAKO_CROSS_LOADER) and its library folders, so they run with the
# sysroot's libraries as they are, under qemu-user or natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VAKO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VAKO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VAKO_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

if(VAKO_SYSROOT_ARCH)
  get_filename_component(VAKO_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/${VAKO_SYSROOT_ARCH}" ABSOLUTE)
  if(NOT EXISTS "${VAKO_SYSROOT}/.vako-sysroot")
    message(FATAL_ERROR "no ${VAKO_SYSROOT_ARCH} sysroot at ${VAKO_SYSROOT}: run scripts/install-deps.sh test "
                        "(or scripts/sysroot.sh ${VAKO_SYSROOT_ARCH})")
  endif()
  set(CMAKE_SYSROOT "${VAKO_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VAKO_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VAKO_SYSROOT}/usr/lib/${VAKO_CROSS_MULTIARCH}/pkgconfig:${VAKO_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # DT_RPATH, not DT_RUNPATH: it also serves the libraries' own needs (ICU's
  # data library), and comes before the loader's default folders.
  set(vako_sysroot_libs "${VAKO_SYSROOT}/lib/${VAKO_CROSS_MULTIARCH}:${VAKO_SYSROOT}/usr/lib/${VAKO_CROSS_MULTIARCH}")
  set(VAKO_SYSROOT_LINK_FLAGS "-Wl,--disable-new-dtags -Wl,-rpath,${vako_sysroot_libs}")
  set(VAKO_SYSROOT_EXE_FLAGS "-Wl,--dynamic-linker=${VAKO_SYSROOT}${VAKO_CROSS_LOADER} ${VAKO_SYSROOT_LINK_FLAGS}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${VAKO_SYSROOT_EXE_FLAGS}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VAKO_SYSROOT_LINK_FLAGS}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VAKO_SYSROOT_LINK_FLAGS}")
endif()
