# The built-in machine description (Machines/BuiltIn.plist) is compiled into the platform library,
# so that every program simulates it when KORVANE_MACHINE is unset.
set(KORVANE_BUILTIN_MACHINE ${CMAKE_SOURCE_DIR}/Machines/BuiltIn.plist)
set(KORVANE_BUILTIN_MACHINE_SOURCE ${CMAKE_BINARY_DIR}/generated/BuiltInMachine.cpp)
add_custom_command(
  OUTPUT ${KORVANE_BUILTIN_MACHINE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KORVANE_BUILTIN_MACHINE} -DOUTPUT=${KORVANE_BUILTIN_MACHINE_SOURCE}
          -DNAMESPACE=kvn::detail -DSYMBOL=kBuiltInMachine -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
  DEPENDS ${KORVANE_BUILTIN_MACHINE} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
  COMMENT "Embedding the built-in machine description"
  VERBATIM)
target_sources(korvane_platform PRIVATE ${KORVANE_BUILTIN_MACHINE_SOURCE})
