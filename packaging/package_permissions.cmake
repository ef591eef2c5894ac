# Run by CPack once the package is made: the self-extracting installer comes out world-writable
# (mode 0777), so that anyone on the machine could change what the user runs; it is made 0755.
foreach(_tm_package IN LISTS CPACK_PACKAGE_FILES)
  file(CHMOD "${_tm_package}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                          WORLD_READ WORLD_EXECUTE)
endforeach()
