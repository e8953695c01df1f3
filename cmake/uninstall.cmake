# Removes every file listed in the install manifest (run by the uninstall
# target); directories are left, as they may hold other packages' files.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} not found")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(f IN LISTS files)
  set(path "$ENV{DESTDIR}${f}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
