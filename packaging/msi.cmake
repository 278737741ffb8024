# Builds the MSI so that the same source, digest and tools give the same bytes, whoever builds,
# wherever, whenever (docs/reproducible-packages.md):
#   cmake -DWIXL=… -DMSIBUILD=… -DFAKETIME=… -DWXS=… -DEXE=… -DSTAGE=… -DVERSION=… -DSUBJECT=…
#         -DAUTHOR=… -DOUT=… -P msi.cmake
# The time that goes into the package is SOURCE_DATE_EPOCH's when it is set (string(TIMESTAMP)
# reads it), else the clock's.
string(TIMESTAMP when "%Y-%m-%d %H:%M:%S" UTC)
string(TIMESTAMP epoch "%s" UTC)

# The cabinet keeps each file's modification time (as a local time: hence TZ=UTC below): the
# package takes a copy of the service whose time is the package's.
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY_FILE "${EXE}" "${STAGE}/quorvel-helper-service.exe")
execute_process(COMMAND touch -d "@${epoch}" "${STAGE}/quorvel-helper-service.exe" COMMAND_ERROR_IS_FATAL ANY)

# wixl writes the clock's time as the summary stream's creation and last-saved times and has no
# option for another: it runs on a clock that faketime stops at the package's time (the monotonic
# clock is left alone, so its waits still end).
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(REMOVE "${OUT}")
set(clock ${CMAKE_COMMAND} -E env TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 ${FAKETIME} -f "${when}")
execute_process(COMMAND ${clock} ${WIXL} -a x64 -o "${OUT}" "${WXS}"
                WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)

# wixl also takes the package code (the summary stream's revision number) from chance, whatever
# the source says: it is written again, derived from what the package holds (the version, the
# service and the description), so that a package with other content has another code, as
# Windows Installer requires, and the same content the same code.
file(SHA256 "${STAGE}/quorvel-helper-service.exe" exe_sum)
file(SHA256 "${WXS}" wxs_sum)
string(UUID package_code NAMESPACE 5B0E1A9C-3F4D-4E26-9B8A-6C1D2E7F4A10
       NAME "PackageCode ${VERSION} ${exe_sum} ${wxs_sum}" TYPE SHA1 UPPER)
execute_process(COMMAND ${clock} ${MSIBUILD} "${OUT}" -s "${SUBJECT}" "${AUTHOR}" "x64;1033" "{${package_code}}"
                COMMAND_ERROR_IS_FATAL ANY)
