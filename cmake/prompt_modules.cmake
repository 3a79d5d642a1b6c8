# The prompt modules: one program, built once per PromptVariant; the six with
# a constant record each, bar-choice with the record it makes from its arguments.

# A module file is also directly executable; it names the system's dynamic
# loader as its interpreter, read off a program that is known to run here.
execute_process(COMMAND readelf -l ${CMAKE_COMMAND}
                OUTPUT_VARIABLE _elf_headers ERROR_QUIET)
string(REGEX MATCH "Requesting program interpreter: ([^]]+)\\]" _ "${_elf_headers}")
set(LIGHTBAR_INTERP "${CMAKE_MATCH_1}")
if(NOT LIGHTBAR_INTERP)
    message(FATAL_ERROR "cannot find the dynamic loader's path (readelf -l ${CMAKE_COMMAND})")
endif()

# The shared prompt, built into every module; the kit's library (module_kit.cmake) builds it too.
set(LIGHTBAR_PROMPT_SOURCES
    host/host_ops.cpp
    host/bios_gate.cpp
    markup/markup_scan.cpp
    markup/markup_draw.cpp
    markup/markup_measure.cpp
    markup/elite_letters.cpp
    input/read_key.cpp
    input/local_key_hook.cpp
    prompt/text_slot.cpp
    prompt/console.cpp
    prompt/prompt_main.cpp
    variants/module_entry.cpp
    variants/module_exec.cpp)
add_library(prompt_kit OBJECT ${LIGHTBAR_PROMPT_SOURCES})
target_include_directories(prompt_kit PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(prompt_kit PUBLIC -fvisibility=hidden -fno-exceptions -fno-rtti)
target_compile_definitions(prompt_kit PRIVATE MODULE_INTERP="${LIGHTBAR_INTERP}")
set_target_properties(prompt_kit PROPERTIES POSITION_INDEPENDENT_CODE ON)

foreach(module IN LISTS LIGHTBAR_MODULES)
    string(REPLACE "-" "_" variant_file ${module})
    if(module STREQUAL "bar-choice")
        set(module_main_file "")
    else()
        set(module_main_file prompt/prompt_record.cpp)
    endif()
    add_library(${module} SHARED variants/${variant_file}.cpp ${module_main_file} $<TARGET_OBJECTS:prompt_kit>)
    target_link_libraries(${module} PRIVATE prompt_kit)
    set_target_properties(${module} PROPERTIES
        PREFIX "" OUTPUT_NAME ${module}
        LIBRARY_OUTPUT_DIRECTORY ${LIGHTBAR_MODULE_DIR}
        LINK_DEPENDS ${CMAKE_SOURCE_DIR}/variants/module_exports.map)
    target_link_options(${module} PRIVATE
        -Wl,-Bsymbolic
        -Wl,--as-needed
        -Wl,-e,module_exec_entry
        -Wl,--version-script=${CMAKE_SOURCE_DIR}/variants/module_exports.map)
endforeach()
add_custom_target(modules DEPENDS ${LIGHTBAR_MODULES})
