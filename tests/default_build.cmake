# Checks that a default build keeps the real control port (47890) and client timeout (30 s), since
# every test tree is configured with its own: no product preset may set them, and a fresh
# configure of linux-release (what scripts/run builds) must generate them.
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -P default_build.cmake
file(READ "${SOURCE}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  foreach(variable QH_CONTROL_PORT QH_CLIENT_TIMEOUT_SECONDS)
    string(JSON value ERROR_VARIABLE absent GET "${presets}" configurePresets ${i} cacheVariables ${variable})
    if(NOT absent)
      message(FATAL_ERROR "preset ${name} sets ${variable} to ${value}: every preset keeps the default")
    endif()
  endforeach()
endforeach()

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --preset linux-release -B "${WORK}" -DQH_TESTS=OFF
                WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring a default build failed:\n${out}")
endif()
file(READ "${WORK}/src/generated/transport/build_constants.hpp" constants)
file(READ "${WORK}/src/generated/transport/build_port.cpp" port)
string(APPEND constants "${port}")
file(REMOVE_RECURSE "${WORK}")
foreach(expected "kControlPort = 47890;" "kClientTimeoutSeconds = 30;")
  string(FIND "${constants}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "a default build does not have ${expected}:\n${constants}")
  endif()
endforeach()
message(STATUS "a default build listens on 127.0.0.1:47890 with a 30 s client timeout")
