# What `cmake --install` puts under the prefix, and the .deb that cpack makes
# of it. Every installed file names other installed files by paths relative
# to itself or to the prefix, so the prefix can be moved as a whole.
include(CMakePackageConfigHelpers)

set(CRIDCALC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cridcalc)
set(CRIDCALC_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# pkg-config files find the prefix from their own place (${pcfiledir}).
file(RELATIVE_PATH pc_to_prefix /p/${CRIDCALC_INSTALL_PKGCONFIGDIR} /p)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
function(install_pkgconfig name library description)
  configure_file(cmake/pkgconfig.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CRIDCALC_INSTALL_PKGCONFIGDIR})
endfunction()

# The library with its headers. The message shim is installed for hosts to
# preload and exported for C programs that want messages on stdout.
install(TARGETS cridcalc idl_message_shim EXPORT cridcalcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/cridcalc/cridcalc.h include/cridcalc/records.h
              ${PROJECT_BINARY_DIR}/include/cridcalc/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cridcalc)
install_pkgconfig(cridcalc cridcalc
  "CRIDCALC ramp fitting on 256x256 records (imports IDL_Message from the program)")

# The array library, installed beside libcridcalc, which it finds there.
if(TARGET cridcalc_arrays)
  set_target_properties(cridcalc_arrays PROPERTIES EXPORT_NAME arrays INSTALL_RPATH "$ORIGIN")
  install(TARGETS cridcalc_arrays EXPORT cridcalcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/cridcalc/arrays.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cridcalc)
  install_pkgconfig(cridcalc-arrays cridcalc_arrays
    "CRIDCALC ramp fitting on exposures of any size held as strided arrays")
endif()

# find_package(cridcalc): cridcalc::cridcalc and the other exported targets.
install(EXPORT cridcalcTargets NAMESPACE cridcalc:: DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/cridcalcConfig.cmake.in ${PROJECT_BINARY_DIR}/cridcalcConfig.cmake
  INSTALL_DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cridcalcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cridcalcConfig.cmake ${PROJECT_BINARY_DIR}/cridcalcConfigVersion.cmake
        DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})

# The .deb: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME cridcalc)
set(CPACK_PACKAGE_VENDOR "libcridcalc")
set(CPACK_PACKAGE_CONTACT "libcridcalc maintainers <cridcalc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CRIDCALC ramp fitting for IDL/GDL, C, Python and the command line")
set(CPACK_PACKAGE_DESCRIPTION [[
libcridcalc runs the calibration step CRIDCALC, a per-pixel weighted
least-squares fit of the ramp of non-destructive reads with spike and
cosmic-ray-jump rejection, on 256x256 records that IDL or GDL passes
through CALL_EXTERNAL. The package also holds the array library for
exposures of any size, the message shim for GDL, the IDL routines, the
Python package and the command-line tool cridcalc.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
