# The fuzz targets. In the fuzz preset (clang, LIGHTBAR_FUZZ) each is a
# libFuzzer program in build-fuzz/fuzz/, run by `./dev fuzz`; in every other
# build each is linked with a replay main and replays the inputs kept in its
# regressions folder as a test.

# Adds fuzz target NAME from SOURCE, linked with the libraries that follow;
# its kept inputs are in regressions/ beside SOURCE.
function(lightbar_fuzz_target name source)
    get_filename_component(folder ${CMAKE_SOURCE_DIR}/${source} DIRECTORY)
    set(regressions ${folder}/regressions)
    if(LIGHTBAR_FUZZ)
        add_executable(${name} ${source})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.regressions "${regressions}\n")
        add_dependencies(fuzzers ${name})
    else()
        add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/testkit/fuzz_replay.cpp)
        add_test(NAME ${name}_regressions COMMAND ${name} ${regressions})
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

add_custom_target(fuzzers)
lightbar_fuzz_target(caller_input_fuzz board/telnet/fuzz/caller_input_fuzz.cpp board_telnet board_keys)
lightbar_fuzz_target(script_parse_fuzz board/script/fuzz/script_parse_fuzz.cpp board_script)
lightbar_fuzz_target(key_decoder_fuzz board/terminal/fuzz/key_decoder_fuzz.cpp board_terminal)
lightbar_fuzz_target(port_message_fuzz board/port/fuzz/port_message_fuzz.cpp board_port)
lightbar_fuzz_target(markup_fuzz markup/fuzz/markup_fuzz.cpp board_ops)
target_compile_definitions(markup_fuzz PRIVATE LIGHTBAR_MODULE_DIR="${LIGHTBAR_MODULE_DIR}")
add_dependencies(markup_fuzz bar-jnc)
