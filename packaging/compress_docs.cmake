# Run by CPack on its staging tree before it builds the package: compresses
# the files CPACK_VEXILOR_COMPRESSED names (paths under the install prefix).
foreach(_file IN LISTS CPACK_VEXILOR_COMPRESSED)
  set(_path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${_file}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "not in the staged package: ${_path}")
  endif()
  execute_process(COMMAND gzip -9nf "${_path}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip -9nf ${_path} failed: ${_status}")
  endif()
endforeach()
