# Cross build for Windows with Debian's mingw-w64 compilers; included by the two toolchain files, which set
# HIVEHOUND_MINGW_TRIPLE first. The compilers are looked up by their versioned names so that the result does
# not depend on which threading model the system's update-alternatives currently points at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

foreach(lang C CXX)
  if(lang STREQUAL "C")
    set(driver gcc)
  else()
    set(driver g++)
  endif()
  find_program(HIVEHOUND_MINGW_${lang}
    NAMES ${HIVEHOUND_MINGW_TRIPLE}-${driver}-posix ${HIVEHOUND_MINGW_TRIPLE}-${driver}-win32
          ${HIVEHOUND_MINGW_TRIPLE}-${driver})
  if(NOT HIVEHOUND_MINGW_${lang})
    message(FATAL_ERROR "${HIVEHOUND_MINGW_TRIPLE}-${driver} not found: install the mingw-w64 cross compilers "
                        "(tools/install-deps.sh)")
  endif()
  set(CMAKE_${lang}_COMPILER ${HIVEHOUND_MINGW_${lang}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${HIVEHOUND_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HIVEHOUND_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

