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
# The Standalone is sferavox-hd on PATH (its target's output name).
install(TARGETS SferavoxHD_Standalone sferavox-render RUNTIME DESTINATION bin)
# readSofaFile looks for the reader beside the binary holding its code: the plug-in
# module in each bundle. The programs, in bin, find theirs in ../lib/sferavox-hd,
# off PATH: nobody runs it by hand.
set(sferavoxPrivateLibDir "lib/${SFERAVOX_PACKAGE_NAME}")
foreach(destination "${sferavoxVst3BinaryDir}" "${sferavoxLv2Bundle}" "${sferavoxPrivateLibDir}")
    install(TARGETS sferavox-sofa-reader RUNTIME DESTINATION "${destination}")
endforeach()

# Compressed as Debian wants them: gzip -9 without a name or time stamp, so that
# the same text gives the same bytes.
set(sferavoxPackageFiles ${CMAKE_BINARY_DIR}/package-files)
function(sferavox_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${source} ${output}
        DEPENDS ${source}
        VERBATIM)
endfunction()
set(sferavoxCompressed
    ${sferavoxPackageFiles}/changelog.gz
    ${sferavoxPackageFiles}/sferavox-render.1.gz
    ${sferavoxPackageFiles}/sferavox-hd.1.gz)
file(MAKE_DIRECTORY ${sferavoxPackageFiles})
sferavox_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${sferavoxPackageFiles}/changelog.gz)
foreach(page sferavox-render sferavox-hd)
    sferavox_gzip(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 ${sferavoxPackageFiles}/${page}.1.gz)
endforeach()
add_custom_target(sferavox-package-files ALL DEPENDS ${sferavoxCompressed})

install(FILES ${CMAKE_SOURCE_DIR}/NOTICE ${CMAKE_SOURCE_DIR}/packaging/copyright ${sferavoxPackageFiles}/changelog.gz
    DESTINATION "share/doc/${SFERAVOX_PACKAGE_NAME}")
install(FILES ${sferavoxPackageFiles}/sferavox-render.1.gz ${sferavoxPackageFiles}/sferavox-hd.1.gz
    DESTINATION share/man/man1)

# The application menu: the desktop entry, the icon the artwork generator draws
# at build time, and the AppStream description, whose release is the changelog's
# latest entry (its version and date).
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog sferavoxChangelogTrailer
    REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9] " LIMIT_COUNT 1)
string(REGEX MATCH "([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" sferavoxDate "${sferavoxChangelogTrailer}")
set(sferavoxMonths Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND sferavoxMonths "${CMAKE_MATCH_2}" sferavoxMonth)
if(sferavoxMonth LESS 0)
    message(FATAL_ERROR "packaging/changelog: no date in the latest entry's trailer line")
endif()
math(EXPR sferavoxMonth "${sferavoxMonth} + 1")
if(sferavoxMonth LESS 10)
    set(sferavoxMonth "0${sferavoxMonth}")
endif()
set(SFERAVOX_RELEASE_DATE "${CMAKE_MATCH_3}-${sferavoxMonth}-${CMAKE_MATCH_1}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
set(SFERAVOX_METAINFO_ID com.brightfold.sferavoxhd)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${SFERAVOX_METAINFO_ID}.metainfo.xml.in
    ${sferavoxPackageFiles}/${SFERAVOX_METAINFO_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sferavox-hd.desktop DESTINATION share/applications)
install(FILES ${sferavoxPackageFiles}/${SFERAVOX_METAINFO_ID}.metainfo.xml DESTINATION share/metainfo)
if(TARGET sferavox-icons)
    install(DIRECTORY ${SFERAVOX_ICON_THEME_DIR} DESTINATION share/icons)
endif()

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
Sferavox HD renders an ambiX sound field of order 1 to 7 to binaural
headphone stereo. It turns the field by yaw, pitch and roll, narrows it,
adds gain and bass boost, and decodes it with built-in filters or with
filters designed from a SOFA HRTF set.
.
This package holds the VST3 and LV2 plug-ins, the Standalone application
and the command-line renderer sferavox-render.")
include(CPack)
