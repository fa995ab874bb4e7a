# Programs in tools/, one folder each with its own CMakeLists. The renderer
# ships with the plug-in; the generators remake committed files (the built-in
# decoder tables, the editor's pictures, the head meshes) and each registers a
# test that the committed files are exactly what it makes.
set(sferavoxTools)
if(SFERAVOX_BUILD_PLUGIN)
    list(APPEND sferavoxTools render)
endif()
if(SFERAVOX_BUILD_TOOLS)
    list(APPEND sferavoxTools builtintables headmesh)
    if(SFERAVOX_BUILD_PLUGIN)
        # Draws with the framework's graphics, set up by the plug-in's build.
        list(APPEND sferavoxTools artwork)
    endif()
endif()

foreach(tool IN LISTS sferavoxTools)
    add_subdirectory(tools/${tool})
endforeach()
