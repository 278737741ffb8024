# Third-party libraries: Boost (headers only: Asio, Beast), nghttp2, and on Linux OpenSSL's libcrypto
# and libsystemd.
find_package(Threads REQUIRED)

if(MINGW)
  # Built by scripts/setup: nghttp2 from Debian's source package, and a directory holding only the
  # boost include tree (so the cross compiler never sees the host's other headers).
  # The same cache folder as scripts/setup: $QUORVEL_CACHE, else $XDG_CACHE_HOME/quorvel-helper,
  # else ~/.cache/quorvel-helper.
  if(DEFINED ENV{QUORVEL_CACHE} AND NOT "$ENV{QUORVEL_CACHE}" STREQUAL "")
    set(qh_cache "$ENV{QUORVEL_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(qh_cache "$ENV{XDG_CACHE_HOME}/quorvel-helper")
  else()
    set(qh_cache "$ENV{HOME}/.cache/quorvel-helper")
  endif()
  set(QH_MINGW_DEPS "${qh_cache}/mingw" CACHE PATH "Windows libraries built by scripts/setup")
  if(NOT EXISTS "${QH_MINGW_DEPS}/nghttp2/lib/libnghttp2.a")
    message(FATAL_ERROR "nghttp2 for mingw not found under ${QH_MINGW_DEPS}: run scripts/setup first")
  endif()
  add_library(qh_boost INTERFACE)
  target_include_directories(qh_boost SYSTEM INTERFACE "${QH_MINGW_DEPS}/boost-include")
  target_link_libraries(qh_boost INTERFACE ws2_32 mswsock bcrypt)
  add_library(qh_nghttp2 STATIC IMPORTED)
  set_target_properties(qh_nghttp2 PROPERTIES
    IMPORTED_LOCATION "${QH_MINGW_DEPS}/nghttp2/lib/libnghttp2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QH_MINGW_DEPS}/nghttp2/include"
    INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
  set(QH_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the cross target")
else()
  find_package(Boost 1.81 REQUIRED CONFIG)
  add_library(qh_boost INTERFACE)
  target_link_libraries(qh_boost INTERFACE Boost::headers)
  if(WIN32)
    target_link_libraries(qh_boost INTERFACE ws2_32 mswsock bcrypt)
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    add_library(qh_nghttp2 ALIAS PkgConfig::NGHTTP2)
  else()
    find_package(nghttp2 CONFIG REQUIRED)
    add_library(qh_nghttp2 ALIAS nghttp2::nghttp2)
  endif()
  if(NOT WIN32)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    # The journal's client library (Debian: libsystemd-dev).
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
    add_library(qh_systemd ALIAS PkgConfig::SYSTEMD)
  endif()
endif()
