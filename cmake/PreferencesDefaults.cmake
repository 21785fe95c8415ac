# The preference module's table of built-in defaults is compiled into the shared library.
set(KORVANE_PREFERENCES_DEFAULTS ${CMAKE_SOURCE_DIR}/Shared/Preferences/Resources/BuiltInDefaults.plist)
set(KORVANE_PREFERENCES_DEFAULTS_SOURCE ${CMAKE_BINARY_DIR}/generated/BuiltInDefaults.cpp)
add_custom_command(
  OUTPUT ${KORVANE_PREFERENCES_DEFAULTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KORVANE_PREFERENCES_DEFAULTS} -DOUTPUT=${KORVANE_PREFERENCES_DEFAULTS_SOURCE}
          -DNAMESPACE=kvn::detail -DSYMBOL=kBuiltInDefaults -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
  DEPENDS ${KORVANE_PREFERENCES_DEFAULTS} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
  COMMENT "Embedding the preference module's built-in defaults"
  VERBATIM)
target_sources(korvane_shared PRIVATE ${KORVANE_PREFERENCES_DEFAULTS_SOURCE})
