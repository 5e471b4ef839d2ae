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
# The quick sites' home pages. YouTube's entry is its mobile site; the desktop client opens
# the desktop site in its place.
set(VELMORA_SITE_YOUTUBE_URL "https://m.youtube.com" CACHE STRING "YouTube (mobile site)")
set(VELMORA_SITE_YOUTUBE_DESKTOP_URL "https://www.youtube.com" CACHE STRING "YouTube (desktop site)")
set(VELMORA_SITE_X_URL "https://x.com" CACHE STRING "X")
set(VELMORA_SITE_REDDIT_URL "https://www.reddit.com" CACHE STRING "Reddit")
set(VELMORA_SITE_INSTAGRAM_URL "https://www.instagram.com" CACHE STRING "Instagram")
set(VELMORA_SITE_CHATGPT_URL "https://chatgpt.com" CACHE STRING "ChatGPT")
set(VELMORA_SITE_TIKTOK_URL "https://www.tiktok.com" CACHE STRING "TikTok")
set(VELMORA_SITE_NETFLIX_URL "https://www.netflix.com" CACHE STRING "Netflix")
set(VELMORA_SITE_GOOGLE_URL "https://www.google.com" CACHE STRING "Google")
set(VELMORA_SITE_CLAUDE_URL "https://claude.ai" CACHE STRING "Claude")
set(VELMORA_SITE_GITHUB_URL "https://github.com" CACHE STRING "GitHub")
set(VELMORA_SITE_SPOTIFY_URL "https://open.spotify.com" CACHE STRING "Spotify")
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
