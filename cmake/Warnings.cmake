# Warnings and sanitizers as usage requirements of our own targets only: third-party sources built
# here (GoogleTest for the cross build) keep their own flags. qh_apply_project_options() links
# every target defined under the project's source tree to qh_warnings and qh_sanitize.
add_library(qh_warnings INTERFACE)
if(MSVC)
  target_compile_options(qh_warnings INTERFACE /W4 /permissive- /utf-8)
else()
  target_compile_options(qh_warnings INTERFACE -Wall -Wextra -Wpedantic)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports impossible overlaps inside std::string at -O3 (GCC bug 105329).
  target_compile_options(qh_warnings INTERFACE -Wno-restrict)
endif()

# QH_SANITIZE: compiled into every target of ours, and linked into every executable of ours (the
# service, the sample program, the tools and the tests).
add_library(qh_sanitize INTERFACE)
if(QH_SANITIZE)
  list(JOIN QH_SANITIZE "," qh_sanitizers)
  target_compile_options(qh_sanitize INTERFACE -fsanitize=${qh_sanitizers} -fno-omit-frame-pointer
                                               -fno-sanitize-recover=all)
  target_link_options(qh_sanitize INTERFACE -fsanitize=${qh_sanitizers})
  if("thread" IN_LIST QH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(qh_sanitize INTERFACE -Wno-tsan)  # Asio's fences; ThreadSanitizer checks its locks instead
  endif()
endif()

# Links qh_warnings and qh_sanitize into every target that compiles or links code and is defined
# in a directory of this project (not in a third-party source tree added as a subdirectory).
# Called once, after every subdirectory has been added.
function(qh_apply_project_options)
  set(directories "${PROJECT_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(source_dir DIRECTORY "${directory}" PROPERTY SOURCE_DIR)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE ours)
    if(NOT ours)
      continue()
    endif()
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_link_libraries(${target} PRIVATE qh_warnings qh_sanitize)
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
  endwhile()
endfunction()
