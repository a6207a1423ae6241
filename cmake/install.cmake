# What `cmake --install` puts under the prefix, and the .deb that cpack makes
# of it. Every installed file names other installed files by paths relative
# to itself or to the prefix, so the prefix can be moved as a whole.
include(CMakePackageConfigHelpers)

set(CRIDCALC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cridcalc)
set(CRIDCALC_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The prefix of the .deb.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# relative_path(VAR FROM TO): the path from one folder under the prefix to
# another, without a trailing slash.
function(relative_path var from to)
  file(RELATIVE_PATH path /prefix/${from} /prefix/${to})
  string(REGEX REPLACE "/$" "" path "${path}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()

# pkg-config files find the prefix from their own place (${pcfiledir}).
relative_path(pc_to_prefix ${CRIDCALC_INSTALL_PKGCONFIGDIR} "")
# install_pkgconfig(NAME LIBRARY DESCRIPTION [REQUIRES]): REQUIRES names the
# pkg-config packages whose interfaces the library's header includes.
function(install_pkgconfig name library description)
  set(requires_line "")
  if(ARGN)
    string(REPLACE ";" ", " requires "${ARGN}")
    set(requires_line "\nRequires: ${requires}")
  endif()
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

# The tool; its RPATH names the library folder relative to its own.
if(TARGET cridcalc_tool)
  relative_path(tool_to_libdir ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(cridcalc_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_libdir}")
  install(TARGETS cridcalc_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The tool loads cairo only when it draws, where dpkg-shlibdeps cannot see it.
  set(CRIDCALC_DEB_DEPENDS libcairo2)
endif()

# install_beside(TARGET EXPORT_NAME HEADER PC_NAME DESCRIPTION [REQUIRES]): a
# library installed beside libcridcalc (it finds the libraries it needs
# there), with its header and pkg-config file.
function(install_beside target export_name header pc_name description)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name} INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} EXPORT cridcalcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/cridcalc/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cridcalc)
  install_pkgconfig(${pc_name} ${target} "${description}" ${ARGN})
endfunction()

# The array library and the file layer.
if(TARGET cridcalc_arrays)
  install_beside(cridcalc_arrays arrays arrays.h cridcalc-arrays
    "CRIDCALC ramp fitting on exposures of any size held as strided arrays")
  # The table of settings that arrays.h and files.h are made from.
  install(FILES include/cridcalc/settings.def include/cridcalc/settings_rows.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cridcalc)
endif()
if(TARGET cridcalc_files)
  # files.h includes arrays.h: its settings and the entries that fill them.
  install_beside(cridcalc_files files files.h cridcalc-files
    "Exposure and result files of cridcalc: read, run through the step and written" cridcalc-arrays)
  # The helper that decodes compressed images, where the file layer looks
  # for it from its own folder.
  install(TARGETS cridcalc_unpack RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/cridcalc)
endif()

# The Python package. Debian's python3 looks in lib/python3/dist-packages
# under /usr; under another prefix PYTHONPATH names the folder. A relative
# link beside the modules names each of the array library and the file layer,
# which the package loads from beside itself, as in the build.
set(CRIDCALC_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Folder of the Python package cridcalc, relative to the prefix")
if(TARGET python_package)
  set(python_package_dir ${CRIDCALC_INSTALL_PYTHONDIR}/cridcalc)
  install(DIRECTORY python/cridcalc/ DESTINATION ${python_package_dir} FILES_MATCHING PATTERN "*.py")
  install(FILES ${PROJECT_BINARY_DIR}/python/cridcalc/_version.py ${PROJECT_BINARY_DIR}/python/cridcalc/_constants.py
                python/cridcalc/py.typed
          DESTINATION ${python_package_dir})
  relative_path(package_to_libdir ${python_package_dir} ${CMAKE_INSTALL_LIBDIR})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install)
  foreach(library cridcalc_arrays cridcalc_files)
    set(python_library_link ${PROJECT_BINARY_DIR}/install/lib${library}.so)
    file(CREATE_LINK ${package_to_libdir}/lib${library}.so.${PROJECT_VERSION_MAJOR} ${python_library_link} SYMBOLIC)
    install(FILES ${python_library_link} DESTINATION ${python_package_dir})
  endforeach()
  # Byte code that Python writes beside the modules goes with the package.
  configure_file(cmake/prerm.in ${PROJECT_BINARY_DIR}/install/prerm @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/install/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  list(APPEND CRIDCALC_DEB_DEPENDS python3 python3-numpy)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
endif()

# find_package(cridcalc): cridcalc::cridcalc and the other exported targets.
install(EXPORT cridcalcTargets NAMESPACE cridcalc:: DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/cridcalcConfig.cmake.in ${PROJECT_BINARY_DIR}/cridcalcConfig.cmake
  INSTALL_DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cridcalcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cridcalcConfig.cmake ${PROJECT_BINARY_DIR}/cridcalcConfigVersion.cmake
        DESTINATION ${CRIDCALC_INSTALL_CMAKEDIR})

# The licence and the changelog where Debian users look for them; the
# changelog gzipped without a time stamp (-n), so that builds are the same.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
string(REGEX REPLACE "\n$" "" licence_text "${licence_text}")
string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REGEX REPLACE "\n" "\n " licence_text " ${licence_text}")
set(CPACK_PACKAGE_CONTACT "libcridcalc maintainers <cridcalc@localhost>")
configure_file(cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/install/copyright @ONLY)
set(changelog ${PROJECT_BINARY_DIR}/install/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9n < ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
add_custom_target(cridcalc_changelog ALL DEPENDS ${changelog})
install(FILES ${PROJECT_BINARY_DIR}/install/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documentation that the man page's FILES section names: the README and
# the guides with their pictures, laid out as in the source tree so that the
# README's links to docs/ hold.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME cridcalc)

# The .deb: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME cridcalc)
set(CPACK_PACKAGE_VENDOR "libcridcalc")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ramp fitting with spike and jump rejection for IDL/GDL, C, Python, shell")
set(CPACK_PACKAGE_DESCRIPTION [[
libcridcalc runs the calibration step CRIDCALC, a per-pixel weighted
least-squares fit of the ramp of non-destructive reads with spike and
cosmic-ray-jump rejection, on 256x256 records that IDL or GDL passes
through CALL_EXTERNAL. The package also holds the array library for
exposures of any size, the message shim for GDL, the IDL routines, the
Python package and the command-line tool cridcalc.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
list(JOIN CRIDCALC_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig by the trigger, as Debian asks.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
include(CPack)
