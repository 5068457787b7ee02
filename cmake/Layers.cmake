# Each library sees the headers of the libraries it links and no others: a library's headers are
# reached only through an include root of its own, which holds links to them under their usual
# names ("server/server.h"), and which goes with the library to whoever links it. An include
# across the layering then fails to compile instead of only being against the rules.
#
# mscan_headers(TARGET FOLDER [HEADERS name.h ...]): the include root of TARGET, with the headers
# of FOLDER (all of its own, not its subfolders', unless HEADERS names some).
function(mscan_headers target folder)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(H_HEADERS)
    set(headers ${H_HEADERS})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${source}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Which process code runs in. The agent's libraries never link a helper's code, and a helper links
# none of the agent's service; what both use lies in libraries of neither list (scanner/sane_common,
# scanner/device, base). Checked once every folder is configured, through every link, direct or
# not: a forbidden one stops the configuration.
set(mscan_agent_libraries mscan_scanner_sane mscan_scanner mscan_server mscan_platform mscan_ui mscan_app)
set(mscan_helper_libraries mscan_backend_loader mscan_session_helper mscan_probe_helper)
set(mscan_helper_programs mscan_sane_session mscan_sane_probe)
# For the layering tests only: "TARGET;LIBRARY" links LIBRARY to TARGET before the check.
set(MSCAN_LAYERING_EXTRA_LINK "" CACHE STRING "A link the layering tests add to show it is refused")

# The project's libraries that `target` links, directly or through others, in `out`.
function(mscan_linked_libraries target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^mscan_" AND TARGET ${link} AND NOT link IN_LIST seen)
        list(APPEND seen ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration where `targets` link one of `forbidden`.
function(mscan_refuse_links side targets forbidden)
  foreach(target IN LISTS targets)
    if(NOT TARGET ${target})
      continue()
    endif()
    mscan_linked_libraries(${target} linked)
    foreach(library IN LISTS linked) # the nearest first
      if(library IN_LIST forbidden)
        message(FATAL_ERROR "layering: ${target} (${side}) links ${library}")
      endif()
    endforeach()
  endforeach()
endfunction()

function(mscan_check_processes)
  if(MSCAN_LAYERING_EXTRA_LINK)
    list(GET MSCAN_LAYERING_EXTRA_LINK 0 target)
    list(GET MSCAN_LAYERING_EXTRA_LINK 1 library)
    target_link_libraries(${target} PRIVATE ${library})
  endif()
  mscan_refuse_links(agent "${mscan_agent_libraries}" "${mscan_helper_libraries}")
  mscan_refuse_links(helper "${mscan_helper_libraries};${mscan_helper_programs}" "${mscan_agent_libraries}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mscan_check_processes)
