# A build folder configured while an optional package was missing (GoogleTest, Google Benchmark,
# libvips) looks for it again once it is installed, also by hand: the folders where CMake and
# pkg-config find packages become inputs of the build's own configuration, so the next build
# (ninja) configures again when a package lands in one of them, and the targets that need it
# appear. Called only for a package that was not found: a complete folder never re-runs CMake
# for this.

# qirova_recheck_cmake_package(): the folders of CMake package files (GTestConfig.cmake, ...).
function(qirova_recheck_cmake_package)
  set(dirs)
  foreach(prefix ${CMAKE_SYSTEM_PREFIX_PATH})
    if(CMAKE_LIBRARY_ARCHITECTURE)
      list(APPEND dirs ${prefix}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake)
    endif()
    list(APPEND dirs ${prefix}/lib/cmake ${prefix}/share/cmake)
  endforeach()
  qirova_recheck_folders(${dirs})
endfunction()

# qirova_recheck_pkgconfig_package(): the folders pkg-config searches (.pc files), as it would
# search them now (PKG_CONFIG_LIBDIR and PKG_CONFIG_PATH of the environment, else its own list).
function(qirova_recheck_pkgconfig_package)
  if(DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(path "$ENV{PKG_CONFIG_LIBDIR}")
  elseif(PKG_CONFIG_EXECUTABLE)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable pc_path pkg-config
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(DEFINED ENV{PKG_CONFIG_PATH})
    set(path "$ENV{PKG_CONFIG_PATH}:${path}")
  endif()
  string(REPLACE ":" ";" dirs "${path}")
  qirova_recheck_folders(${dirs})
endfunction()

function(qirova_recheck_folders)
  foreach(d ${ARGN})
    if(IS_DIRECTORY "${d}")
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${d}")
    endif()
  endforeach()
endfunction()
