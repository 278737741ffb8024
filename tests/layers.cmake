cmake_minimum_required(VERSION 3.25)
# The direction of the layers, checked on the sources: a file in one folder of src/ includes our
# headers only from the folders below it (CMake's link lines keep the libraries in the same order;
# this also catches a header-only use of a layer above).
#   cmake -DSOURCE=<checkout> -P tests/layers.cmake
set(allowed_common common)
set(allowed_os common os)
set(allowed_protocol common protocol)
set(allowed_transport common os protocol transport)
set(allowed_managed common os protocol managed)
set(allowed_service common os protocol transport managed service)

set(faults "")
foreach(layer IN ITEMS common os protocol transport managed service)
  file(GLOB_RECURSE sources "${SOURCE}/src/${layer}/*.cpp" "${SOURCE}/src/${layer}/*.hpp" "${SOURCE}/src/${layer}/*.in"
       "${SOURCE}/src/${layer}/*.inc")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        continue()  # beside the including file
      endif()
      string(REGEX REPLACE "/.*$" "" folder "${header}")
      if(NOT folder IN_LIST allowed_${layer})
        file(RELATIVE_PATH name "${SOURCE}" "${source}")
        string(APPEND faults "  ${name} (${layer}) includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A layer includes a layer above it or beside it:\n${faults}")
endif()
message(STATUS "Every layer includes only the layers below it")
