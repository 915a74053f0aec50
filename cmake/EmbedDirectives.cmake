# Assembler directives for embedded data, per object format: ELF (Linux) or
# PE/COFF (Windows), which has no symbol types and no stack note.

# The read-only data section.
function(brevonix_embed_section format out)
  if(format STREQUAL "PE")
    set(${out} "    .section .rdata,\"dr\"\n" PARENT_SCOPE)
  else()
    set(${out} "    .section .rodata\n" PARENT_SCOPE)
  endif()
endfunction()

# Makes a data symbol visible to the linker.
function(brevonix_embed_symbol format sym out)
  if(format STREQUAL "PE")
    set(${out} "    .global ${sym}\n" PARENT_SCOPE)
  else()
    set(${out} "    .global ${sym}\n    .type ${sym}, @object\n" PARENT_SCOPE)
  endif()
endfunction()

# What ends the file: on ELF, the note that the code needs no executable stack.
function(brevonix_embed_trailer format out)
  if(format STREQUAL "PE")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "    .section .note.GNU-stack,\"\",@progbits\n" PARENT_SCOPE)
  endif()
endfunction()
