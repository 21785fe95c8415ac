# The built-in machine descriptions are compiled into the platform library: Machines/BuiltIn.plist,
# which every program simulates when KORVANE_MACHINE is unset, and Machines/Host.plist, the part of
# the host machine (KORVANE_MACHINE=host) that Linux has no source for.
function(korvane_embed_machine input symbol)
  set(output ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DNAMESPACE=kvn::detail -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding the machine description ${input}"
    VERBATIM)
  target_sources(korvane_platform PRIVATE ${output})
endfunction()
korvane_embed_machine(${CMAKE_SOURCE_DIR}/Machines/BuiltIn.plist kBuiltInMachine)
korvane_embed_machine(${CMAKE_SOURCE_DIR}/Machines/Host.plist kHostMachine)
