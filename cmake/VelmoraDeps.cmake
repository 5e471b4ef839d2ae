# Dependency lookup. Every package comes from scripts/deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
# A target whose property VELMORA_STATIC_DEPS is on (the daemon program) links OpenSSL,
# yaml-cpp and the engine's C libraries from their static archives; every other target
# links Debian's shared objects. OpenSSL and yaml-cpp therefore get targets of our own,
# made before their packages are found (the packages then keep them).
if(NOT WIN32)
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
  add_library(yaml-cpp INTERFACE IMPORTED)
endif()
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
if(WIN32)
  include(VelmoraDepsWindows)
endif()

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(VELMORA_BUILD_UI)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Qml Quick QuickControls2 Svg Test HttpServer QuickTest Widgets)
  find_package(QCoro6 REQUIRED COMPONENTS Core Network)
endif()

# velmora_static_or_shared(<target> SHARED <items...> STATIC <items...>): the target links
# the STATIC items for a consumer with VELMORA_STATIC_DEPS on, else the SHARED items. Any
# missing archive (`lib<name>.a` not installed) makes every consumer link the shared items.
set(_velmora_static_on "$<BOOL:$<TARGET_PROPERTY:VELMORA_STATIC_DEPS>>")
function(velmora_static_or_shared target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SHARED;STATIC")
  set(items)
  foreach(item IN LISTS arg_STATIC)
    if(item MATCHES "\\.a$" AND NOT EXISTS "${item}")
      message(STATUS "${target}: ${item} missing, linking the shared library everywhere")
      set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${arg_SHARED})
      return()
    endif()
    list(APPEND items "$<${_velmora_static_on}:${item}>")
  endforeach()
  foreach(item IN LISTS arg_SHARED)
    list(APPEND items "$<$<NOT:${_velmora_static_on}>:${item}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${items})
endfunction()

if(NOT WIN32)
  get_filename_component(_velmora_libdir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  find_library(VELMORA_YAML_CPP_LIBRARY NAMES yaml-cpp REQUIRED)
  find_library(VELMORA_UNISTRING_LIBRARY NAMES unistring libunistring.so.2 REQUIRED)
  set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}")
  set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}")
  velmora_static_or_shared(OpenSSL::Crypto
    SHARED "${OPENSSL_CRYPTO_LIBRARY}"
    STATIC "${_velmora_libdir}/libcrypto.a" ${CMAKE_DL_LIBS} Threads::Threads)
  velmora_static_or_shared(OpenSSL::SSL
    SHARED "${OPENSSL_SSL_LIBRARY}" OpenSSL::Crypto
    STATIC "${_velmora_libdir}/libssl.a" OpenSSL::Crypto)
  velmora_static_or_shared(yaml-cpp
    SHARED "${VELMORA_YAML_CPP_LIBRARY}"
    STATIC "${_velmora_libdir}/libyaml-cpp.a")
  foreach(pkg RE2 LMDB MAXMINDDB SODIUM NGHTTP3 NGHTTP2 LIBYAML)
    string(TOLOWER "${${pkg}_STATIC_LIBRARIES}" _name)
    get_target_property(_shared PkgConfig::${pkg} INTERFACE_LINK_LIBRARIES)
    velmora_static_or_shared(PkgConfig::${pkg}
      SHARED ${_shared}
      STATIC "${_velmora_libdir}/lib${_name}.a" Threads::Threads)
  endforeach()
  get_target_property(_shared PkgConfig::LDNS INTERFACE_LINK_LIBRARIES)
  velmora_static_or_shared(PkgConfig::LDNS
    SHARED ${_shared}
    STATIC "${_velmora_libdir}/libldns.a" OpenSSL::SSL)
  get_target_property(_shared PkgConfig::BROTLI INTERFACE_LINK_LIBRARIES)
  velmora_static_or_shared(PkgConfig::BROTLI
    SHARED ${_shared}
    STATIC "${_velmora_libdir}/libbrotlidec.a" "${_velmora_libdir}/libbrotlienc.a"
           "${_velmora_libdir}/libbrotlicommon.a")
  # GnuTLS and its crypto back end in dependency order; PKCS#11 and libunistring have
  # no archives in Debian and stay shared.
  get_target_property(_shared PkgConfig::NGTCP2 INTERFACE_LINK_LIBRARIES)
  velmora_static_or_shared(PkgConfig::NGTCP2
    SHARED ${_shared}
    STATIC "${_velmora_libdir}/libngtcp2_crypto_gnutls.a" "${_velmora_libdir}/libngtcp2.a"
           "${_velmora_libdir}/libgnutls.a" "${_velmora_libdir}/libhogweed.a" "${_velmora_libdir}/libnettle.a"
           "${_velmora_libdir}/libgmp.a" "${_velmora_libdir}/libtasn1.a" "${_velmora_libdir}/libidn2.a"
           "${VELMORA_UNISTRING_LIBRARY}" p11-kit atomic)
endif()
