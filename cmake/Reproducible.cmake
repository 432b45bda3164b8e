# The same commit builds to the same bytes, wherever and whenever it is built: a user can check
# that the program they downloaded was built from this source.

# JUCE keeps the compile time (__DATE__, __TIME__); GCC takes it from SOURCE_DATE_EPOCH, the
# commit's time unless one is given. It goes on every compile's command line, so that a build
# configured at another commit compiles again rather than keeping the old time.
execute_process (COMMAND ${PROJECT_SOURCE_DIR}/tools/source-date-epoch.sh
                 OUTPUT_VARIABLE TARROWIND_SOURCE_DATE_EPOCH
                 OUTPUT_STRIP_TRAILING_WHITESPACE
                 RESULT_VARIABLE epoch_result
                 ERROR_QUIET)
if (epoch_result EQUAL 0 AND TARROWIND_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    foreach (language C CXX)
        set (CMAKE_${language}_COMPILER_LAUNCHER
             ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TARROWIND_SOURCE_DATE_EPOCH} ${CMAKE_${language}_COMPILER_LAUNCHER})
    endforeach()
else()
    message (WARNING "No commit time (not a git checkout?) and no SOURCE_DATE_EPOCH: the build keeps its own time")
endif()

# The build's folders stay out of the objects.
add_compile_options (
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")

if (WIN32)
    # The PE header's time stamp would otherwise be the link's time.
    add_link_options (-Wl,--no-insert-timestamp)
endif()
