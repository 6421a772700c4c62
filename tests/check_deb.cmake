# Builds the Debian package from the build tree, unpacks it, and checks it
# the way an operator meets it: the unit starts the packaged binary, the
# pkg-config file describes the unpacked tree, the description names the
# three tools, and systemd accepts the unit where systemd is present.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${out}")
endif()
file(GLOB deb ${WORK}/*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${deb}")
endif()
set(root ${WORK}/root)
execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed")
endif()

execute_process(COMMAND dpkg-deb -f ${deb} Description OUTPUT_VARIABLE description)
foreach(tool ms-browse ms-sim ms-master)
  if(NOT description MATCHES "${tool}")
    message(FATAL_ERROR "the package's description does not name ${tool}:\n${description}")
  endif()
  if(NOT EXISTS ${root}/usr/bin/${tool})
    message(FATAL_ERROR "not packaged: /usr/bin/${tool}")
  endif()
endforeach()

set(unit ${root}/usr/lib/systemd/system/ms-master.service)
if(NOT EXISTS ${unit})
  message(FATAL_ERROR "not packaged: /usr/lib/systemd/system/ms-master.service")
endif()
file(STRINGS ${unit} exec REGEX "^ExecStart=")
string(REGEX REPLACE "^ExecStart=([^ ]+).*" "\\1" binary "${exec}")
if(NOT binary STREQUAL "/usr/bin/ms-master")
  message(FATAL_ERROR "the packaged unit starts ${binary}, not /usr/bin/ms-master")
endif()

# The unit starts as installed: the servers file it names is packaged, as a
# conffile (an upgrade keeps the operator's edits), and lists no server, so
# a master fed by heartbeats needs none written.
string(REGEX REPLACE ".* --servers ([^ ]+).*" "\\1" servers "${exec}")
if(NOT servers STREQUAL "/etc/ms-master/servers.txt")
  message(FATAL_ERROR "the packaged unit reads ${servers}, not /etc/ms-master/servers.txt")
endif()
if(NOT EXISTS ${root}${servers})
  message(FATAL_ERROR "not packaged: ${servers}, which the unit's ExecStart reads")
endif()
file(STRINGS ${root}${servers} listed REGEX "^[ \t]*[^# \t]")
if(listed)
  message(FATAL_ERROR "the packaged ${servers} lists servers: ${listed}")
endif()
execute_process(COMMAND dpkg-deb --ctrl-tarfile ${deb} COMMAND tar -xO ./conffiles
                OUTPUT_VARIABLE conffiles RESULT_VARIABLE rc)
if(NOT conffiles MATCHES "(^|\n)${servers}\n")
  message(FATAL_ERROR "${servers} is not a conffile (conffiles: ${conffiles})")
endif()

# The .pc file lies in the unpacked tree and must describe that tree.
file(GLOB_RECURSE pc ${root}/*/ms_client.pc)
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND pc)
  get_filename_component(pcdir ${pc} DIRECTORY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
                          ${PKG_CONFIG} --cflags --libs ms_client
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know the packaged ms_client")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND cc ${SOURCE}/main.c ${flags} -o ${WORK}/consumer RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building against the unpacked package failed: ${flags}")
  endif()
  message(STATUS "packaged pkg-config: ${flags}")
elseif(NOT pc)
  message(FATAL_ERROR "not packaged: ms_client.pc")
endif()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  # Verified inside the unpacked tree, so the packaged binary is the one
  # found. The tree is given what the unit needs from the system: the
  # system's targets and the kill its reload calls. The man page it names
  # is checked by the install test, not here.
  file(GLOB targets /usr/lib/systemd/system/*.target /lib/systemd/system/*.target)
  file(COPY ${targets} DESTINATION ${root}/usr/lib/systemd/system)
  file(COPY /bin/kill DESTINATION ${root}/bin)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${root}
                          /usr/lib/systemd/system/ms-master.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify refuses the packaged unit:\n${out}")
  endif()
  message(STATUS "systemd-analyze verify: accepted")
else()
  message(STATUS "systemd-analyze not present: the unit was not verified")
endif()
