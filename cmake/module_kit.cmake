# The kit for a module of one's own: the module interface headers, the shared
# prompt as a static library (position-independent code) and a CMake package
# whose board_add_module(NAME SOURCES...) links one variant file into a module.
#   find_package(Board)            # CMAKE_PREFIX_PATH=PREFIX for an install elsewhere than /usr
#   board_add_module(bar-save save.cpp)

set(BOARD_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Board)
set(BOARD_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/board)

# The prompt of a build with one constant record, as the six are built; the
# variant file defines that record.
add_library(board_prompt STATIC ${LIGHTBAR_PROMPT_SOURCES} prompt/prompt_record.cpp)
target_include_directories(board_prompt PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<INSTALL_INTERFACE:${BOARD_INSTALL_INCLUDE_DIR}>)
target_compile_options(board_prompt PUBLIC -fvisibility=hidden -fno-exceptions -fno-rtti)
target_compile_features(board_prompt PUBLIC cxx_std_20)
target_compile_definitions(board_prompt PRIVATE MODULE_INTERP="${LIGHTBAR_INTERP}")
# The library of a sanitized build calls the sanitizer runtimes; a module made with it links them.
if(LIGHTBAR_SANITIZE)
    target_link_options(board_prompt INTERFACE -fsanitize=address,undefined)
endif()
set_target_properties(board_prompt PROPERTIES POSITION_INDEPENDENT_CODE ON EXPORT_NAME prompt)

install(TARGETS board_prompt EXPORT BoardTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT BoardTargets NAMESPACE Board:: DESTINATION ${BOARD_INSTALL_CMAKE_DIR})
# What a variant file includes, and the interface it is built against.
foreach(header host/module_abi.h host/module_export.h prompt/prompt_variant.h prompt/text_slot.h
               prompt/prompt_main.h markup/markup.h markup/elite_letters.h)
    get_filename_component(header_dir ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${BOARD_INSTALL_INCLUDE_DIR}/${header_dir})
endforeach()
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/BoardConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES cmake/kit/BoardConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/BoardConfigVersion.cmake
    variants/module_exports.map DESTINATION ${BOARD_INSTALL_CMAKE_DIR})
# The example folder, to copy or to build where it lies.
install(DIRECTORY examples/bar-save DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
