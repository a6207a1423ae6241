# export_only(TARGET MAP): the shared library TARGET exports the names (or
# patterns) that the version script MAP lists, and nothing else. The script
# is the one list of the library's exported names: the test exports.TARGET
# compares the built library's dynamic symbols with it.
function(export_only target map)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(BUILD_TESTING)
    add_test(NAME exports.${target}
             COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${target}> -DMAP=${map}
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  endif()
endfunction()
