# Our own sources build warning-free with -Wall -Wextra; third-party code
# compiled into the same targets keeps its own flags.
function(brevonix_warnings)
  foreach(src IN LISTS ARGN)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -Wall -Wextra)
  endforeach()
endfunction()

# Lets a test or tool executable use the plug-in's shared code (the JUCE
# modules are compiled once, inside the shared code library): it sees the
# same headers and macro settings without compiling JUCE a second time.
function(brevonix_use_plugin_code target)
  target_link_libraries(${target} PRIVATE BREVONIX)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:BREVONIX,INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:BREVONIX,COMPILE_DEFINITIONS>)
endfunction()
