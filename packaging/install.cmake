# Install rules beyond the executable and the examples: the manual page, the systemd unit and
# its system user, and the documents a Debian package carries. CPack packs the same rules.

# The unit directory: Debian keeps units in /lib/systemd/system for packages installed to /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quillgate_unit_default "/lib/systemd/system")
else()
  set(quillgate_unit_default "lib/systemd/system")
endif()
set(QUILLGATE_SYSTEMD_UNIT_DIR "${quillgate_unit_default}" CACHE STRING
  "Where the systemd unit is installed (relative to the prefix unless absolute)")
set(QUILLGATE_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the systemd-sysusers entry of the service user is installed (relative to the prefix)")

# Compressed documents carry no time stamp (gzip -n), so a package is the same on every build.
function(quillgate_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(quillgate_man ${PROJECT_BINARY_DIR}/quillgate.8.gz)
set(quillgate_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
quillgate_gzip(${PROJECT_SOURCE_DIR}/doc/quillgate.8 ${quillgate_man})
quillgate_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${quillgate_changelog})
add_custom_target(quillgate_docs ALL DEPENDS ${quillgate_man} ${quillgate_changelog})

configure_file(${PROJECT_SOURCE_DIR}/packaging/quillgate.service.in
  ${PROJECT_BINARY_DIR}/quillgate.service @ONLY)

install(FILES ${quillgate_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/quillgate.service DESTINATION ${QUILLGATE_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillgate.sysusers
  DESTINATION ${QUILLGATE_SYSUSERS_DIR} RENAME quillgate.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${quillgate_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
