# One block per program; each program's entry point is its *_main.cpp.

# The daemon's own code, as a library so that tests can drive it in-process.
korvane_sources(DAEMON_SOURCES Targets/Daemon)
add_library(korvane_daemon STATIC ${DAEMON_SOURCES})
target_link_libraries(korvane_daemon PUBLIC korvane_shared korvane_protocol PRIVATE korvane_warnings)

add_executable(KorvaneHelper ${CMAKE_SOURCE_DIR}/Targets/Daemon/KorvaneHelper_main.cpp)
target_link_libraries(KorvaneHelper PRIVATE korvane_daemon korvane_warnings)

# The command-line client: the service's protocol over the platform layer, without the daemon.
add_executable(korvane-client ${CMAKE_SOURCE_DIR}/Targets/Client/korvane_client_main.cpp)
target_link_libraries(korvane-client PRIVATE korvane_protocol korvane_warnings)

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

# korvane-sensors: platform identification and sensor logging on their own (not installed).
add_executable(korvane-sensors ${CMAKE_SOURCE_DIR}/Targets/SensorsTool/korvane_sensors_main.cpp)
target_link_libraries(korvane-sensors PRIVATE korvane_shared korvane_warnings)
# Test helpers of the power work: logind on a private bus, and the battery collector's items as JSON.
add_executable(korvane-fake-login1 ${CMAKE_SOURCE_DIR}/tests/support/fake_login1_main.cpp)
target_link_libraries(korvane-fake-login1 PRIVATE korvane_warnings PkgConfig::DBUS)
add_executable(korvane-battery-probe ${CMAKE_SOURCE_DIR}/tests/support/battery_probe_main.cpp)
target_link_libraries(korvane-battery-probe PRIVATE korvane_shared korvane_warnings)

# korvane-defaults: reads and writes preference domains and shows what the preference module sees.
add_executable(korvane-defaults ${CMAKE_SOURCE_DIR}/Targets/Defaults/korvane_defaults_main.cpp)
target_link_libraries(korvane-defaults PRIVATE korvane_shared korvane_warnings)

# Test helper: a process that writes many keys of a preference domain.
add_executable(korvane-preferences-writer ${CMAKE_SOURCE_DIR}/tests/support/preferences_writer_main.cpp)
target_link_libraries(korvane-preferences-writer PRIVATE korvane_platform korvane_warnings)

# Test helper: stands in for the main app, owning its session-bus name for a while.
add_executable(korvane-test-app ${CMAKE_SOURCE_DIR}/tests/support/test_app_main.cpp)
target_link_libraries(korvane-test-app PRIVATE korvane_warnings PkgConfig::DBUS)

# KorvaneSetup: the setup app. Platform/AppKit is its windowing layer over GTK 3; the app's classes are
# a library that the unit tests link as well.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
file(GLOB APPKIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/AppKit/*.cpp)
add_library(korvane_appkit STATIC ${APPKIT_SOURCES})
target_link_libraries(korvane_appkit PUBLIC korvane_platform PkgConfig::GTK3 PRIVATE korvane_warnings)
# The preference module's fonts, images and text direction, which need the windowing layer.
korvane_sources(PREFERENCES_DRAWING_SOURCES Shared/Preferences/Drawing)
add_library(korvane_preferences_drawing STATIC ${PREFERENCES_DRAWING_SOURCES})
target_link_libraries(korvane_preferences_drawing PUBLIC korvane_appkit korvane_shared PRIVATE korvane_warnings)
korvane_sources(SETUP_SOURCES Targets/Setup)
add_library(korvane_setup STATIC ${SETUP_SOURCES})
target_link_libraries(korvane_setup PUBLIC korvane_appkit korvane_shared korvane_preferences_drawing
  PRIVATE korvane_warnings)
add_executable(KorvaneSetup ${CMAKE_SOURCE_DIR}/Targets/Setup/KorvaneSetup_main.cpp)
target_link_libraries(KorvaneSetup PRIVATE korvane_setup korvane_warnings)

# The app finds its resources in KorvaneSetup.resources/ beside it: the interface file, the translations,
# the artwork drawn by korvane-setup-artwork, and the install tool with what it installs.
add_executable(korvane-setup-artwork ${CMAKE_SOURCE_DIR}/Targets/Setup/setup_artwork_main.cpp)
target_link_libraries(korvane-setup-artwork PRIVATE PkgConfig::GTK3 korvane_warnings)
set(SETUP_RESOURCES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/KorvaneSetup.resources)
file(GLOB_RECURSE SETUP_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Targets/Setup/Resources/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/setup-resources.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SETUP_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SETUP_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Targets/Setup/Resources ${SETUP_RESOURCES}
  COMMAND korvane-setup-artwork ${SETUP_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Plantwell> $<TARGET_FILE:KorvaneHelper> $<TARGET_FILE:launchctl>
          ${SETUP_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/generated/setup-resources.stamp
  DEPENDS korvane-setup-artwork Plantwell KorvaneHelper launchctl ${SETUP_RESOURCE_FILES}
  COMMENT "Filling KorvaneSetup.resources"
  VERBATIM)
add_custom_target(korvane_setup_resources ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/setup-resources.stamp)
add_dependencies(KorvaneSetup korvane_setup_resources)
