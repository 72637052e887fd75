# The RUNPATH of the files that are installed.
#
# CMake gives a file one RUNPATH in the build tree (BUILD_RPATH and the
# build tree's library directories) and another when installed
# (INSTALL_RPATH), and by default changes the installed copy in place. To
# leave room for that change it links the build tree's file with its build
# RUNPATH followed by separators, always at least one:
# `$ORIGIN/../lib:$ORIGIN:`. The dynamic loader takes that last, empty entry
# for the working directory, so a program run from the build tree would load
# a library of a name it needs (libsqlite3.so.0) from wherever it is started.
#
# pbx_install_runpath(TARGET DESTINATION) therefore links TARGET with its
# build RUNPATH as it is, unpadded (CMake's "build with the install RUNPATH",
# which it never pads, with that RUNPATH set to the build one), and gives the
# copy installed in DESTINATION its INSTALL_RPATH afterwards with the editor
# CMake itself uses. Call it after the target's install(TARGETS), with the
# target's INSTALL_RPATH already set. ELF only: other formats have no
# RUNPATH.
function(pbx_install_runpath target destination)
  if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" OR CMAKE_SKIP_RPATH)
    return()
  endif()
  get_target_property(built ${target} BUILD_RPATH)
  get_target_property(installed ${target} INSTALL_RPATH)
  foreach(runpath built installed)
    if(NOT ${runpath})
      set(${runpath} "")
    endif()
    string(REPLACE ";" ":" ${runpath} "${${runpath}}")
  endforeach()

  # The installed RUNPATH is written over the built one, so it must not be
  # longer; the built one is lengthened with entries of the file's own
  # directory, which add nothing to where the loader looks.
  string(LENGTH "${installed}" installed_length)
  string(LENGTH "${built}" built_length)
  while(built_length LESS installed_length)
    if(built STREQUAL "")
      set(built "\$ORIGIN")
    else()
      string(APPEND built ":\$ORIGIN")
    endif()
    string(LENGTH "${built}" built_length)
  endwhile()

  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${built}")
  if(built STREQUAL installed)
    return()
  endif()

  if(IS_ABSOLUTE "${destination}")
    set(file "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  endif()
  if(installed STREQUAL "")
    install(CODE "file(RPATH_REMOVE FILE \"${file}\")")
  else()
    string(REPLACE "$" "\\$" installed "${installed}")
    install(CODE "file(RPATH_SET FILE \"${file}\" NEW_RPATH \"${installed}\")")
  endif()
endfunction()
