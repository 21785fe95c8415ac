# One block per program; each program's entry point is its *_main.cpp.

# The daemon's own code, as a library so that tests can drive it in-process.
korvane_sources(DAEMON_SOURCES Targets/Daemon)
add_library(korvane_daemon STATIC ${DAEMON_SOURCES})
target_link_libraries(korvane_daemon PUBLIC korvane_shared PRIVATE korvane_warnings)

add_executable(KorvaneHelper ${CMAKE_SOURCE_DIR}/Targets/Daemon/KorvaneHelper_main.cpp)
target_link_libraries(KorvaneHelper PRIVATE korvane_daemon korvane_warnings)

add_executable(korvane-client ${CMAKE_SOURCE_DIR}/Platform/XPC/korvane_client_main.cpp)
target_link_libraries(korvane-client PRIVATE korvane_daemon korvane_warnings)

# Test helper: a second process that posts and observes distributed notifications.
add_executable(korvane-notification-helper ${CMAKE_SOURCE_DIR}/tests/support/notification_helper_main.cpp)
target_link_libraries(korvane-notification-helper PRIVATE korvane_platform korvane_warnings PkgConfig::DBUS)
cmake_language(DEFER CALL add_dependencies korvane_unit_tests korvane-notification-helper)
