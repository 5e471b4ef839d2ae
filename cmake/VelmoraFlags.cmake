# Warning flags, sanitizers and fuzzing instrumentation for every target of the project.
# GCC 12 misreads the frame allocator of Asio's coroutines as a new/delete mismatch.
set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# It also reports inlined std::string concatenation as overlapping copies (-Wrestrict).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELMORA_WARNINGS -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# Project targets call velmora_target_defaults(); third-party code is left alone.
function(velmora_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
endfunction()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
  # The dynamic-type check misreads Asio's services and cancellation handlers (objects the
  # address checker sees alive and in bounds) as objects of another type; every other
  # undefined-behaviour check stays on.
  if(VELMORA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()

# The sanitizers' defaults (the reviewed leak suppressions) go into every target made after
# this point, so plain runs of a sanitizer build, and the daemons its tests start, use them.
if(VELMORA_SANITIZE OR VELMORA_FUZZ)
  add_library(velmora_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/common/sanitizer_defaults.cpp)
  link_libraries(velmora_sanitizer_defaults)
endif()

if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# libstdc++ 12 hides std::expected from clang older than 19, which reports an older
# concepts level although it implements what <expected> needs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()

# -O2 rather than CMake's -O3 default: measurably shorter builds, same speed where it matters.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
