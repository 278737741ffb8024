# Writes the expected-digest source: the given DIGEST, or the SHA-256 of FILE. Rewrites the output
# only when its text changes, so an unchanged digest rebuilds nothing.
if(DIGEST STREQUAL "")
  file(SHA256 "${FILE}" DIGEST)
endif()
set(text "// Generated at build time; do not edit.\n#include \"common/expected_digest.hpp\"\n\nnamespace qh {\n\nconst std::string_view expected_digest = \"${DIGEST}\";\n\n}  // namespace qh\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
