# Installing the SDK as a Linux library, and the Debian package of it.
#
#   cmake --install <build> [--prefix DIR]    (or: ninja -C <build> install)
#   cpack --config <build>/CPackConfig.cmake  (a .deb, installing under /usr)
#
# puts libTovexlink.so with the two libraries it links (the MJPEG decoder and the voice engine), the
# viewer control when it is built, the public header as <tovexlink/exports.h>, tovexlink.pc for
# pkg-config, a CMake package (find_package(Tovexlink) -> imported target Tovexlink::Tovexlink),
# tovexplay and tovex-camsim. Every installed path is relative to the prefix, so an installed tree
# can be moved: the libraries find each other with $ORIGIN, the programs find the libraries from
# bin/, and tovexlink.pc names its prefix from its own folder.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tovexlink)
set(TOVEX_INSTALL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tovexlink)
file(RELATIVE_PATH _tovex_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# --- libraries -----------------------------------------------------------------------------------
# Beside libTovexlink.so: the libraries it links, and the viewer control that links it.
set(_tovex_libraries_beside)
foreach(lib hi_mjpeg_dec_w voice_engine Tovexview)
  if(TARGET ${lib})
    list(APPEND _tovex_libraries_beside ${lib})
  endif()
endforeach()
set_target_properties(Tovexlink ${_tovex_libraries_beside} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_property(TARGET Tovexlink APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

install(TARGETS Tovexlink EXPORT TovexlinkTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${_tovex_libraries_beside} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${TOVEX_SOURCE_ROOT}/sdk/exports.h DESTINATION ${TOVEX_INSTALL_HEADER_DIR})

# --- programs ------------------------------------------------------------------------------------
# tovexplay links libTovexlink.so; tovex-camsim only system libraries.
if(TARGET tovexplay)
  set_target_properties(tovexplay PROPERTIES INSTALL_RPATH "$ORIGIN/${_tovex_bin_to_lib}")
  install(TARGETS tovexplay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET tovex-camsim)
  install(TARGETS tovex-camsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network camera client SDK, its command-line player and camera simulator")
set(CPACK_PACKAGE_DESCRIPTION
  "libTovexlink connects to network IP cameras through RTSP tunnelled in HTTP, shows their H.264 or
JPEG pictures in X11 windows, plays their sound through ALSA, records AVI and alarm files, takes
JPEG snapshots, talks back and drives the cameras' PTZ and image settings. The package carries
the library, its header, pkg-config and CMake files, the player tovexplay and the camera
simulator tovex-camsim.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tovexlink developers")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The Debian packages of every library the package's binaries link, found by dpkg-shlibdeps ...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
# ... and of what the SDK loads at run time, which no ELF header names: libavcodec for H.264
# (dlopen of libavcodec.so.59) and the overlay's font. tovex-camsim links libavcodec for its
# encoder, and then dpkg-shlibdeps names libavcodec59 already (with its version): each package once.
set(_tovex_loaded_depends fonts-liberation)
if(NOT TARGET tovex-camsim)
  list(PREPEND _tovex_loaded_depends libavcodec59)
endif()
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${_tovex_loaded_depends})
include(CPack)
