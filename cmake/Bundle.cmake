# The two application bundles, production and test, in MSCAN_BUNDLE_DIR:
#   <name>.app/Contents/Info.plist, Contents/MacOS/merivantis-scan (and merivantis-scan-probe,
#   merivantis-scan-session, merivantis-scan-trust),
#   Contents/Resources/*.txt
# The executable joins its bundle once the application target exists (mscan_bundle_executable).
set(MSCAN_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundle" CACHE PATH "Where the application bundles are made")

set(mscan_bundle_names_prod "MERIVANTIS Scan for Mac")
set(mscan_bundle_names_test "MERIVANTIS Scan for Mac TEST")
set(mscan_bundle_ids_prod "bg.oskerun.MerivantisScan")
set(mscan_bundle_ids_test "bg.oskerun.MerivantisScan.test")

# Copies `source` to Contents/Resources/`name` of the bundle whose Contents folder is `contents`,
# whenever it changes, and appends the copy to the list `files` (for a target that depends on them).
function(mscan_bundle_resource files contents source name)
  add_custom_command(OUTPUT ${contents}/Resources/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${contents}/Resources/${name}
    DEPENDS ${source} VERBATIM)
  set(${files} ${${files}} ${contents}/Resources/${name} PARENT_SCOPE)
endfunction()

foreach(variant prod test)
  set(MSCAN_BUNDLE_NAME "${mscan_bundle_names_${variant}}")
  set(MSCAN_BUNDLE_ID "${mscan_bundle_ids_${variant}}")
  set(contents "${MSCAN_BUNDLE_DIR}/${MSCAN_BUNDLE_NAME}.app/Contents")
  set(MSCAN_BUNDLE_CONTENTS_${variant} "${contents}")
  configure_file(${PROJECT_SOURCE_DIR}/resources/Info.plist.in ${contents}/Info.plist @ONLY)
  file(GLOB mscan_resource_texts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*.txt)
  set(copied)
  foreach(text IN LISTS mscan_resource_texts)
    get_filename_component(text_name ${text} NAME)
    mscan_bundle_resource(copied ${contents} ${text} ${text_name})
  endforeach()
  add_custom_target(bundle_resources_${variant} ALL DEPENDS ${copied})
endforeach()

# Puts `target` (the application executable of `variant`) into its bundle as merivantis-scan, with
# the scanner probe and session helpers and the trust helper (run by pkexec) beside it.
function(mscan_bundle_executable target variant)
  set(macos "${MSCAN_BUNDLE_CONTENTS_${variant}}/MacOS")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME merivantis-scan
    RUNTIME_OUTPUT_DIRECTORY "${macos}")
  add_custom_command(OUTPUT ${macos}/merivantis-scan-probe ${macos}/merivantis-scan-session
                            ${macos}/merivantis-scan-trust
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:mscan_sane_probe> ${macos}/merivantis-scan-probe
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:mscan_sane_session> ${macos}/merivantis-scan-session
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:mscan_trust_helper> ${macos}/merivantis-scan-trust
    DEPENDS mscan_sane_probe mscan_sane_session mscan_trust_helper VERBATIM)
  add_custom_target(bundle_probe_${variant} DEPENDS ${macos}/merivantis-scan-probe ${macos}/merivantis-scan-session
                    ${macos}/merivantis-scan-trust)
  add_dependencies(${target} bundle_resources_${variant} bundle_probe_${variant})
endfunction()
