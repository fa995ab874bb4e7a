# Install rules and the Debian package (cpack in the build folder, or
# scripts/package). Hosts look for plug-ins in /usr/lib/vst3 and /usr/lib/lv2,
# so those folders are used as they are, not the multiarch library folder.
set(SFERAVOX_PACKAGE_NAME sferavox-hd)

get_target_property(sferavoxProductName SferavoxHD JUCE_PRODUCT_NAME)
set(sferavoxVst3Bundle "lib/vst3/${sferavoxProductName}.vst3")
set(sferavoxVst3BinaryDir "${sferavoxVst3Bundle}/Contents/${JUCE_TARGET_ARCHITECTURE}-linux")
set(sferavoxLv2Bundle "lib/lv2/${sferavoxProductName}.lv2")

# Plug-in modules are loaded, not run: no execute bit, as for any shared library.
set(sferavoxModulePermissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The only build RPATH of the packaged binaries is the HDF5 folder of netCDF's
# link interface, which nothing needs at run time (libnetcdf finds its own
# libraries). Linked without it, they are installed without an RPATH and install
# has nothing to rewrite.
set(sferavoxPackagedTargets SferavoxHD_VST3 SferavoxHD_LV2 SferavoxHD_Standalone sferavox-render sferavox-sofa-reader)
set_target_properties(${sferavoxPackagedTargets} PROPERTIES SKIP_BUILD_RPATH ON)

install(TARGETS SferavoxHD_VST3 LIBRARY DESTINATION "${sferavoxVst3BinaryDir}" PERMISSIONS ${sferavoxModulePermissions})
install(TARGETS SferavoxHD_LV2 LIBRARY DESTINATION "${sferavoxLv2Bundle}" PERMISSIONS ${sferavoxModulePermissions})
# The descriptions the LV2 helper wrote into the bundle after the build.
install(DIRECTORY "$<TARGET_FILE_DIR:SferavoxHD_LV2>/" DESTINATION "${sferavoxLv2Bundle}"
    FILES_MATCHING PATTERN "*.ttl")
install(TARGETS SferavoxHD_Standalone sferavox-render RUNTIME DESTINATION bin)
# readSofaFile looks for the reader beside the binary holding its code: the plug-in
# module in each bundle, the program for the Standalone and the renderer.
foreach(destination "${sferavoxVst3BinaryDir}" "${sferavoxLv2Bundle}" bin)
    install(TARGETS sferavox-sofa-reader RUNTIME DESTINATION "${destination}")
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/NOTICE ${CMAKE_SOURCE_DIR}/packaging/copyright
    DESTINATION "share/doc/${SFERAVOX_PACKAGE_NAME}")

# cpack installs what is built; it does not build everything first (scripts/package
# builds the targets above).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SFERAVOX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brightfold)
set(CPACK_PACKAGE_CONTACT "Brightfold <packages@brightfold.example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brightfold.example.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ambisonic to binaural audio plug-in (VST3, LV2, Standalone)
Sferavox HD renders an ambiX sound field of order 1, 2 or 3 to binaural
headphone stereo. It turns the field by yaw, pitch and roll, narrows it,
adds gain and bass boost, and decodes it with built-in filters or with
filters designed from a SOFA HRTF set.
.
This package holds the VST3 and LV2 plug-ins, the Standalone application
and the command-line renderer sferavox-render.")
include(CPack)
