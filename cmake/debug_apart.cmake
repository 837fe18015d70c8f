# Install-time steps of qdx_install_debug_apart (CMakeLists.txt): an installed binary loses its
# debug information, which goes into a file of its own. Runs inside cmake --install, where
# CMAKE_INSTALL_PREFIX is the prefix installed into.

# The place of a path relative to the prefix, under DESTDIR as the other files are.
function(qdx_installed_place out path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(${out} "$ENV{DESTDIR}${path}" PARENT_SCOPE)
endfunction()

function(qdx_run_tool)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${errors}")
  endif()
endfunction()

# The debug information of the built binary (the installed copy may have been stripped by an
# earlier install). objcopy writes the same bytes for the same binary, so the file the debug
# component installs matches the link of the stripped copy, made from another such file.
function(qdx_keep_debug objcopy built debug_file)
  qdx_run_tool("${objcopy}" --only-keep-debug "${built}" "${debug_file}")
endfunction()

# The installed copy stripped of its debug information and local symbols, its link naming the
# debug file (the link records the file's name and CRC; the file is made in `staging`).
function(qdx_strip_installed objcopy strip built installed staging)
  qdx_installed_place(file "${installed}")
  get_filename_component(name "${file}" NAME)
  file(MAKE_DIRECTORY "${staging}")
  qdx_keep_debug("${objcopy}" "${built}" "${staging}/${name}.debug")
  message(STATUS "Stripping: ${file}")
  qdx_run_tool("${strip}" --strip-unneeded --remove-section=.gnu_debuglink "${file}")
  qdx_run_tool("${objcopy}" "--add-gnu-debuglink=${staging}/${name}.debug" "${file}")
endfunction()

function(qdx_install_debug_file objcopy built debug_dir)
  qdx_installed_place(dir "${debug_dir}")
  get_filename_component(name "${built}" NAME)
  file(MAKE_DIRECTORY "${dir}")
  message(STATUS "Installing: ${dir}/${name}.debug")
  qdx_keep_debug("${objcopy}" "${built}" "${dir}/${name}.debug")
  file(CHMOD "${dir}/${name}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/${name}.debug"
      PARENT_SCOPE)
endfunction()
