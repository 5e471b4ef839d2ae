# The Windows build links every third-party library statically from the prefix of
# scripts/windows-deps. pkg-config's imported targets carry only the shared-library
# link line, so each is given its static one (with the system libraries the archives
# need), and the headers that mark their functions for DLL import are told otherwise.
foreach(pkg LIBYAML RE2 LMDB MAXMINDDB SODIUM NGTCP2 NGHTTP3 NGHTTP2 LDNS BROTLI)
  if(TARGET PkgConfig::${pkg})
    set_property(TARGET PkgConfig::${pkg} PROPERTY INTERFACE_LINK_LIBRARIES ${${pkg}_STATIC_LDFLAGS})
    set_property(TARGET PkgConfig::${pkg} PROPERTY INTERFACE_LINK_OPTIONS "")
  endif()
endforeach()
set_property(TARGET PkgConfig::LIBYAML APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS YAML_DECLARE_STATIC)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
set_property(TARGET PkgConfig::NGHTTP3 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
set_property(TARGET PkgConfig::NGHTTP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
# GnuTLS reaches the system's certificate store and random source; LMDB maps its file
# through the native section calls.
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES crypt32 ncrypt bcrypt ws2_32)
set_property(TARGET PkgConfig::LMDB APPEND PROPERTY INTERFACE_LINK_LIBRARIES ntdll)
set_property(TARGET PkgConfig::MAXMINDDB APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
set_property(TARGET PkgConfig::LDNS APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto ws2_32 iphlpapi)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)
