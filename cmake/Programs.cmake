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

# launchctl: our stand-in for the platform's job loader.
add_executable(launchctl ${CMAKE_SOURCE_DIR}/Platform/Launchd/launchctl_main.cpp)
target_link_libraries(launchctl PRIVATE korvane_platform korvane_warnings)

# Plantwell: the install tool. Its steps live in a library that the unit tests link as well.
add_library(korvane_installtool STATIC ${CMAKE_SOURCE_DIR}/Targets/InstallTool/InstallTool.cpp)
target_link_libraries(korvane_installtool PUBLIC korvane_platform PRIVATE korvane_warnings)
add_executable(Plantwell ${CMAKE_SOURCE_DIR}/Targets/InstallTool/Plantwell_main.cpp)
target_link_libraries(Plantwell PRIVATE korvane_installtool korvane_warnings)
# Plantwell installs from its own folder, so bin/ also gets the job file that ships beside it.
configure_file(${CMAKE_SOURCE_DIR}/Targets/Setup/Resources/com.dunmere.korvane.helper.mas.plist
  ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/com.dunmere.korvane.helper.mas.plist COPYONLY)

# A process whose CPU, memory and disk use the end-to-end tests control.
add_executable(korvane-test-workload ${CMAKE_SOURCE_DIR}/tests/support/korvane_test_workload_main.cpp)
target_link_libraries(korvane-test-workload PRIVATE Threads::Threads korvane_warnings)

# korvane-defaults: reads and writes preference domains and shows what the preference module sees.
add_executable(korvane-defaults ${CMAKE_SOURCE_DIR}/Shared/Preferences/korvane_defaults_main.cpp)
target_link_libraries(korvane-defaults PRIVATE korvane_shared korvane_warnings)

# Test helper: a process that writes many keys of a preference domain.
add_executable(korvane-preferences-writer ${CMAKE_SOURCE_DIR}/tests/support/preferences_writer_main.cpp)
target_link_libraries(korvane-preferences-writer PRIVATE korvane_platform korvane_warnings)

# Test helper: stands in for the main app, owning its session-bus name for a while.
add_executable(korvane-test-app ${CMAKE_SOURCE_DIR}/tests/support/test_app_main.cpp)
target_link_libraries(korvane-test-app PRIVATE korvane_warnings PkgConfig::DBUS)
