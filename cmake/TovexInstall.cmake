# Installing the SDK as a Linux library, and the Debian package of it.
#
#   cmake --install <build> [--prefix DIR]    (or: ninja -C <build> install)
#   cpack --config <build>/CPackConfig.cmake  (a .deb, installing under /usr)
#
# puts libTovexlink.so, the viewer control when it is built, the public header as
# <tovexlink/exports.h>, tovexlink.pc for pkg-config, a CMake package (find_package(Tovexlink) ->
# imported target Tovexlink::Tovexlink), tovexplay, tovex-camsim and tovexview-host with their man
# pages, and the README with the licences in share/doc/tovexlink. The two libraries the SDK links
# (the MJPEG decoder and the voice engine) carry names no other package should meet in the system's
# library folder: they go to a private folder, lib/tovexlink/, that only libTovexlink.so looks in.
# Every installed path is relative to the prefix, so an installed tree can be moved: libTovexlink.so
# finds the private folder with $ORIGIN, the viewer control finds libTovexlink.so beside itself, the
# programs find the libraries from bin/, and tovexlink.pc names its prefix from its own folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tovexlink)
set(TOVEX_INSTALL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tovexlink)
set(TOVEX_INSTALL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/tovexlink)
set(TOVEX_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovexlink)
file(RELATIVE_PATH _tovex_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _tovex_lib_to_private /${CMAKE_INSTALL_LIBDIR} /${TOVEX_INSTALL_PRIVATE_DIR})

# --- libraries -----------------------------------------------------------------------------------
# The private folder: the libraries libTovexlink.so links by their bare names. They link only
# system libraries, so they need no search path of their own.
set(_tovex_private_libraries)
foreach(lib hi_mjpeg_dec_w voice_engine)
  if(TARGET ${lib})
    list(APPEND _tovex_private_libraries ${lib})
  endif()
endforeach()
set_target_properties(Tovexlink PROPERTIES INSTALL_RPATH "$ORIGIN/${_tovex_lib_to_private}")
set_property(TARGET Tovexlink APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
install(TARGETS Tovexlink EXPORT TovexlinkTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(_tovex_private_libraries)
  set_target_properties(${_tovex_private_libraries} PROPERTIES INSTALL_RPATH "")
  install(TARGETS ${_tovex_private_libraries} LIBRARY DESTINATION ${TOVEX_INSTALL_PRIVATE_DIR})
endif()
# The viewer control links libTovexlink.so, which lies beside it.
if(TARGET Tovexview)
  set_target_properties(Tovexview PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS Tovexview LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${TOVEX_SOURCE_ROOT}/sdk/exports.h DESTINATION ${TOVEX_INSTALL_HEADER_DIR})

# --- programs ------------------------------------------------------------------------------------
# tovexplay links libTovexlink.so; tovex-camsim and tovexview-host only system libraries (the host
# loads the viewer control by the path its registration names).
if(TARGET tovexplay)
  set_target_properties(tovexplay PROPERTIES INSTALL_RPATH "$ORIGIN/${_tovex_bin_to_lib}")
endif()
set(_tovex_programs)
foreach(program tovexplay tovex-camsim tovexview-host)
  if(TARGET ${program})
    list(APPEND _tovex_programs ${program})
  endif()
endforeach()
install(TARGETS ${_tovex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- man pages -----------------------------------------------------------------------------------
# Made by help2man from each program's --help at build time, so that they say what the program
# says; docs/man/<program>.h2m adds the sections --help has no room for. A sanitized build makes
# none (its programs need the sanitizer's runtime and report at exit) and installs nothing anyway.
if(NOT TOVEX_SANITIZE)
  find_program(TOVEX_HELP2MAN help2man)
  if(NOT TOVEX_HELP2MAN)
    message(FATAL_ERROR "help2man is missing (it makes the man pages): run bash scripts/deps.sh")
  endif()
  set(_tovex_man_summary_tovexplay "play a network camera or a recording through the Tovexlink SDK")
  set(_tovex_man_summary_tovex-camsim "a simulated network camera for the Tovexlink SDK")
  set(_tovex_man_summary_tovexview-host "a window that holds the Tovexview viewer control and runs a page script")
  set(_tovex_man_pages)
  foreach(program ${_tovex_programs})
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    set(include ${TOVEX_SOURCE_ROOT}/docs/man/${program}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND bash ${TOVEX_SOURCE_ROOT}/scripts/man-page.sh ${TOVEX_HELP2MAN} $<TARGET_FILE:${program}>
              "${_tovex_man_summary_${program}}" ${PROJECT_VERSION} ${include} ${page}
      DEPENDS ${program} ${include} ${TOVEX_SOURCE_ROOT}/scripts/man-page.sh
      COMMENT "Making the man page of ${program}" VERBATIM)
    list(APPEND _tovex_man_pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${_tovex_man_pages})
  install(FILES ${_tovex_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# --- documentation -------------------------------------------------------------------------------
# The README, the smallest host it shows, and the licences of what the package holds (the Debian
# copyright file: our code and the header-only libraries compiled into the programs).
install(FILES ${TOVEX_SOURCE_ROOT}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${TOVEX_INSTALL_DOC_DIR})
install(FILES ${TOVEX_SOURCE_ROOT}/tools/tovexplay/example/host_example.c
  ${TOVEX_SOURCE_ROOT}/tools/tovexplay/example/frames_example.c DESTINATION ${TOVEX_INSTALL_DOC_DIR}/examples)

# --- pkg-config ----------------------------------------------------------------------------------
file(RELATIVE_PATH TOVEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TOVEX_PC_TO_PREFIX "${TOVEX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tovexlink.pc.in ${CMAKE_BINARY_DIR}/tovexlink.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tovexlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- CMake package -------------------------------------------------------------------------------
install(EXPORT TovexlinkTargets NAMESPACE Tovexlink:: DESTINATION ${TOVEX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TovexlinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TovexlinkConfig.cmake INSTALL_DESTINATION ${TOVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TovexlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TovexlinkConfig.cmake ${CMAKE_BINARY_DIR}/TovexlinkConfigVersion.cmake
  DESTINATION ${TOVEX_INSTALL_CMAKEDIR})

# --- Debian package ------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovexlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network camera client SDK, its command-line player, camera simulator and viewer control")
set(CPACK_PACKAGE_DESCRIPTION
  "libTovexlink connects to network IP cameras through RTSP tunnelled in HTTP, shows their H.264 or
JPEG pictures in X11 windows, plays their sound through ALSA, records AVI and alarm files, takes
JPEG snapshots, talks back and drives the cameras' PTZ and image settings. The package carries
the library, its header, pkg-config and CMake files, the player tovexplay, the camera
simulator tovex-camsim, the viewer control libTovexview and its host tovexview-host.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tovexlink developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The Debian packages of every library the package's binaries link, found by dpkg-shlibdeps ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR} ${TOVEX_INSTALL_PRIVATE_DIR})
# ... and of what the SDK loads at run time, which no ELF header names: libavcodec for H.264
# (dlopen of libavcodec.so.59) and the overlay's font. tovex-camsim links libavcodec for its
# encoder, and then dpkg-shlibdeps names libavcodec59 already (with its version): each package once.
set(_tovex_loaded_depends fonts-liberation)
if(NOT TARGET tovex-camsim)
  list(PREPEND _tovex_loaded_depends libavcodec59)
endif()
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${_tovex_loaded_depends})
include(CPack)
