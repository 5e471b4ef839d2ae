# The user-space stack's in-memory tests (tests/engine/listener/tun_stack_test.cpp) in the
# Windows build, against the prefix's lwIP: they need no adapter driver, so
# scripts/windows-check runs them under Wine. GoogleTest comes from Debian's source copy.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(velmora_tun_stack_check ${CMAKE_SOURCE_DIR}/tests/engine/listener/tun_stack_test.cpp)
target_link_libraries(velmora_tun_stack_check PRIVATE velmora_engine_listener_tun GTest::gtest GTest::gtest_main)
target_include_directories(velmora_tun_stack_check PRIVATE ${CMAKE_SOURCE_DIR})
velmora_target_defaults(velmora_tun_stack_check)
