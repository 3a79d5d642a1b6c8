# The kit for a prompt module of one's own, installed with board: the shared
# prompt (Board::prompt) and board_add_module, which makes a module file from
# one variant file, as the six modules are made.
#   find_package(Board)
#   board_add_module(bar-save save.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/BoardTargets.cmake)
set(BOARD_MODULE_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

# Makes NAME.so from SOURCES (a variant file defining prompt_variant): the
# whole prompt linked in, only the module interface exported, calls inside
# the module bound inside it, and the direct-start entry for a shell.
function(board_add_module name)
    add_library(${name} SHARED ${ARGN})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,Board::prompt>")
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} LINK_DEPENDS ${BOARD_MODULE_EXPORTS})
    target_link_options(${name} PRIVATE
        -Wl,-Bsymbolic
        -Wl,--as-needed
        -Wl,-e,module_exec_entry
        -Wl,--version-script=${BOARD_MODULE_EXPORTS})
endfunction()
