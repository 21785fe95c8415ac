# One block per program; each program's entry point is its *_main.cpp.

# Test helper: a second process that posts and observes distributed notifications.
add_executable(korvane-notification-helper ${CMAKE_SOURCE_DIR}/tests/support/notification_helper_main.cpp)
target_link_libraries(korvane-notification-helper PRIVATE korvane_platform korvane_warnings PkgConfig::DBUS)
cmake_language(DEFER CALL add_dependencies korvane_unit_tests korvane-notification-helper)
