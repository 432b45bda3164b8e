# The Windows program: a GUI-subsystem executable with its icons, manifest and version
# information compiled in by windres.

set (tarrowind_icon ${CMAKE_CURRENT_BINARY_DIR}/Tarrowind.ico)
find_program (SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

add_custom_command (OUTPUT ${tarrowind_icon}
    COMMAND ${SYSTEM_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/windows/make_icon.py
            ${PROJECT_SOURCE_DIR}/resources/icon.png ${tarrowind_icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/icon.png ${PROJECT_SOURCE_DIR}/tools/windows/make_icon.py
    COMMENT "Making Tarrowind.ico from icon.png"
    VERBATIM)

set (tarrowind_rc ${CMAKE_CURRENT_SOURCE_DIR}/windows/Tarrowind.rc)
set_source_files_properties (${tarrowind_rc} PROPERTIES
    INCLUDE_DIRECTORIES "${CMAKE_CURRENT_BINARY_DIR};${CMAKE_CURRENT_SOURCE_DIR}/windows"
    OBJECT_DEPENDS "${tarrowind_icon};${CMAKE_CURRENT_SOURCE_DIR}/windows/Tarrowind.manifest")

target_sources (Tarrowind PRIVATE ${tarrowind_rc})
set_target_properties (Tarrowind PROPERTIES
    WIN32_EXECUTABLE ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# No symbol table in the shipped program: it carries no debug information to go with it.
target_link_options (Tarrowind PRIVATE -s)
