# Our own sources build warning-free with -Wall -Wextra; third-party code
# compiled into the same targets keeps its own flags.
function(brevonix_warnings)
  foreach(src IN LISTS ARGN)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -Wall -Wextra)
  endforeach()
endfunction()
