# Build settings: the service's addresses and the engine's public test endpoints. They
# are cache variables so a packager can set them once; the generated header is the only
# place the code reads them from.
set(VELMORA_SERVICE_ORIGIN "https://velmora.app" CACHE STRING "Origin of the service's web API and release file")
set(VELMORA_API_DOMAIN "velmora.app" CACHE STRING "The only host /proxy-api relays to")
set(VELMORA_DEFAULT_DOH "https://dns.alidns.com/dns-query" CACHE STRING "Default DNS-over-HTTPS resolver")
set(VELMORA_DELAY_TEST_URL "https://www.gstatic.com/generate_204" CACHE STRING "Default delay test URL")
set(VELMORA_WEB_STORE_URL "https://velmora.app/store" CACHE STRING "Web store address")
set(VELMORA_CONSOLE_URL "https://velmora.app/console" CACHE STRING "User console address")
set(VELMORA_CHAT_GROUP_URL "https://velmora.app/community" CACHE STRING "Chat group address")
set(VELMORA_GEODATA_BASE "${VELMORA_SERVICE_ORIGIN}/geodata" CACHE STRING "Where the engine downloads geo databases it lacks")
set(VELMORA_VERSION "${PROJECT_VERSION}")

# Build facts reported by the daemon are those of the target system.
if(WIN32)
  set(VELMORA_PLATFORM "windows")
elseif(APPLE)
  set(VELMORA_PLATFORM "darwin")
else()
  set(VELMORA_PLATFORM "linux")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VELMORA_ARCH "amd64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VELMORA_ARCH "arm64")
else()
  set(VELMORA_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Test builds may let environment variables override the relay's admitted domain; a
# release build never widens what the relay admits.
option(VELMORA_ALLOW_TEST_OVERRIDES "Honour VELMORA_* test overrides of security-relevant settings" OFF)

if(VELMORA_ALLOW_TEST_OVERRIDES)
  set(VELMORA_ALLOW_TEST_OVERRIDES_BOOL true)
else()
  set(VELMORA_ALLOW_TEST_OVERRIDES_BOOL false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/common/settings.h.in ${CMAKE_BINARY_DIR}/generated/velmora/settings.h @ONLY)
