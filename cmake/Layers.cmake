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
