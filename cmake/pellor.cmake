# The Pellor runtime's images are a build input: two paths, empty by default
# (no such images exist for this platform), given as the cache variables
# ZANTOR_PELLOR_EXECUTABLE and ZANTOR_PELLOR_LIBRARY for the tool.
# zantor_embed_pellor(TARGET EXECUTABLE path LIBRARY path) puts both images
# and their SHA-256 into an executable target (the tests use it with fake
# images); transport/pellor's empty default gives way to them. Included by
# the top-level list, before any package: the command's list uses it, and
# comes before transport/ in the order the packages are read.
set(ZANTOR_PELLOR_EXECUTABLE "" CACHE FILEPATH "The Pellor runtime's executable image (none by default)")
set(ZANTOR_PELLOR_LIBRARY "" CACHE FILEPATH "The Pellor runtime's library image (none by default)")
set(ZANTOR_PELLOR_TEMPLATE ${CMAKE_SOURCE_DIR}/src/transport/pellor/images.cpp.in CACHE INTERNAL "")
function(zantor_embed_pellor target)
  cmake_parse_arguments(E "" "EXECUTABLE;LIBRARY" "" ${ARGN})
  foreach(path ${E_EXECUTABLE} ${E_LIBRARY})
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "Pellor image not found: ${path}")
    endif()
  endforeach()
  set(PELLOR_EXECUTABLE ${E_EXECUTABLE})
  set(PELLOR_LIBRARY ${E_LIBRARY})
  file(SHA256 ${E_EXECUTABLE} PELLOR_EXECUTABLE_SHA256)
  file(SHA256 ${E_LIBRARY} PELLOR_LIBRARY_SHA256)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_pellor_images.cpp)
  configure_file(${ZANTOR_PELLOR_TEMPLATE} ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${E_EXECUTABLE} ${E_LIBRARY})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${E_EXECUTABLE};${E_LIBRARY}"
                                                SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${out})
endfunction()
