# The installed application is one folder laid out as a bundle, made by `cmake --install`:
#   Larkspire.app/Contents/Info.plist   identity, versions and the TW* settings, from Config/Tidewell.xcconfig
#   Larkspire.app/Contents/bin/         the application's programs
#   Larkspire.app/Contents/Resources/   what they read at run time
# A program finds its bundle from its own path (Contents/bin/<program>). The updater replaces the
# whole folder, so it must stay self-contained. The stand-ins and larkspire-sign are never installed.
set(LARKSPIRE_BUNDLE_NAME "Larkspire.app")
set(LARKSPIRE_BUNDLE_ID "${XC_VENDOR_PREFIX}.LarkspireServer")
set(LARKSPIRE_BUNDLE_EXECUTABLE larkspire-server)
# The programs that go into Contents/bin; those not (yet) defined as targets are skipped.
set(LARKSPIRE_BUNDLE_PROGRAMS ${LARKSPIRE_BUNDLE_EXECUTABLE})

configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${LARKSPIRE_GENERATED_DIR}/Info.plist @ONLY)

# Called at the end of the top-level CMakeLists, once every program target exists.
function(larkspire_install_bundle)
  set(contents ${LARKSPIRE_BUNDLE_NAME}/Contents)
  install(FILES ${LARKSPIRE_GENERATED_DIR}/Info.plist DESTINATION ${contents})
  install(DIRECTORY DESTINATION ${contents}/bin)
  install(DIRECTORY DESTINATION ${contents}/Resources)
  foreach(program IN LISTS LARKSPIRE_BUNDLE_PROGRAMS)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${contents}/bin)
    endif()
  endforeach()
endfunction()
