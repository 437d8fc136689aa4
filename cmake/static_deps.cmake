# Static archives for the libraries Debian ships them for, in builds without
# sanitizers (the release tool and the benchmarks): a process that maps and
# relocates no shared libraries but the C library starts in a fraction of
# the time, and a short fetch is mostly start-up. The sanitizer builds (the
# tests) keep the shared libraries: they link faster, and the sanitizers'
# interceptors see the same libraries as in the tests before.
#
# Included before the packages; the imported targets are pointed at the
# archives at the end of the top-level list, when every package has found its
# libraries, so every package's DEPS stay as they are. Debian ships no libfmt.a: those
# builds use {fmt} as a header-only library instead.
if(ZANTOR_SANITIZE STREQUAL "" AND NOT ZANTOR_FUZZ)
  set(_zantor_static_default ON)
else()
  set(_zantor_static_default OFF)
endif()
option(ZANTOR_STATIC_DEPS "Link the libraries Debian ships as static archives from those" ${_zantor_static_default})
if(NOT ZANTOR_STATIC_DEPS)
  return()
endif()

# The archive beside a shared library (libz.so.1.2.13 -> libz.a), or empty.
function(_zantor_archive_of out path)
  set(${out} "" PARENT_SCOPE)
  if(NOT path MATCHES "^(.*)/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    return()
  endif()
  set(archive "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
  if(EXISTS "${archive}")
    set(${out} "${archive}" PARENT_SCOPE)
  endif()
endfunction()

# What an archive needs that its shared library brought along by itself
# (from its archive too where there is one). libssh's GSSAPI part needs
# Kerberos, which Debian ships shared only; the client never uses GSSAPI,
# and src/platform/ssh/no_gssapi.c stands in for it, so the tool loads none
# of Kerberos's six libraries.
set(_zantor_archive_needs_brotlidec brotlicommon)
set(_zantor_archive_needs_brotlienc brotlicommon)
set(_zantor_archive_needs_ssh z zantor_platform_ssh_no_gssapi)

function(_zantor_swap_list out)
  set(result)
  foreach(item IN LISTS ARGN)
    _zantor_archive_of(archive "${item}")
    if(archive)
      list(APPEND result "${archive}")
      get_filename_component(dir "${archive}" DIRECTORY)
      string(REGEX REPLACE "^.*/lib([^/]+)\\.a$" "\\1" name "${archive}")
      foreach(need IN LISTS _zantor_archive_needs_${name})
        file(GLOB shared "${dir}/lib${need}.so*")
        if(EXISTS "${dir}/lib${need}.a")
          list(APPEND result "${dir}/lib${need}.a")
        elseif(shared)
          # The runtime library itself: its development link may be missing.
          list(SORT shared)
          list(GET shared 0 first)
          list(APPEND result "${first}")
        else()
          list(APPEND result "${need}")
        endif()
      endforeach()
    else()
      list(APPEND result "${item}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Points an imported target (and the imported targets it names) at archives.
function(_zantor_use_archives target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(done ${target} _ZANTOR_ARCHIVES)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES _ZANTOR_ARCHIVES ON)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    _zantor_swap_list(swapped ${links})
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${swapped}")
    foreach(item IN LISTS links)
      if(TARGET ${item})
        _zantor_use_archives(${item})
      endif()
    endforeach()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set(props IMPORTED_LOCATION)
  if(configs)
    foreach(c IN LISTS configs)
      list(APPEND props IMPORTED_LOCATION_${c})
    endforeach()
  endif()
  foreach(p IN LISTS props)
    get_target_property(location ${target} ${p})
    if(location)
      _zantor_archive_of(archive "${location}")
      if(archive)
        set_target_properties(${target} PROPERTIES ${p} "${archive}")
      endif()
    endif()
  endforeach()
endfunction()

function(_zantor_link_static_archives)
  foreach(t OpenSSL::SSL OpenSSL::Crypto Boost::json Boost::url PkgConfig::SODIUM PkgConfig::NETTLE
            PkgConfig::SNAPPY PkgConfig::NGHTTP2 PkgConfig::UTLS_BROTLIDEC PkgConfig::UTLS_BROTLIENC
            PkgConfig::UTLS_ZLIB PkgConfig::UTLS_ZSTD PkgConfig::LIBSSH PkgConfig::LZO2 PkgConfig::LUA51)
    _zantor_use_archives(${t})
  endforeach()
  # No archive of {fmt}: its header-only form leaves the shared library
  # unused, and the tool's link (--as-needed) drops it.
  if(TARGET fmt::fmt)
    set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  endif()
  # libcrypto.a loads providers and starts threads itself.
  if(TARGET OpenSSL::Crypto)
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zantor_link_static_archives)
