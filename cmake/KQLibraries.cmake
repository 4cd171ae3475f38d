# How the project's libraries are built and how its own programs reach their internals.
#
# Each library is compiled once, as objects with hidden visibility, and linked twice: into the
# shared object that hosts use, which exports only what the installed headers mark with KQ_EXPORT,
# and into a static archive of the same objects, <name>Internal, through which the project's tests,
# benchmarks and fuzzers use classes that are not exported. A program links either the shared objects
# or the archives, never both, so it holds exactly one copy of the platform layer's state (the
# default-device hook, the per-thread assertion handler) either way.
include(GNUInstallDirs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)

# The version header that the library's version query and the hosts' preprocessor both read.
configure_file(${PROJECT_SOURCE_DIR}/cmake/KQDrawingVersion.h.in
               ${PROJECT_BINARY_DIR}/include/KQDrawing/KQDrawingVersion.h @ONLY)

# Makes the targets <name>Objects (the compiled sources; link dependencies of the sources go here),
# <name> (the shared object) and <name>Internal (the archive).
function(kq_add_library name)
    add_library(${name}Objects OBJECT ${ARGN})
    set_target_properties(${name}Objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${name}Objects PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                     $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
    target_link_libraries(${name}Objects PRIVATE kq_build_flags)

    add_library(${name} SHARED)
    target_link_libraries(${name} PRIVATE ${name}Objects)
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${name} INTERFACE cxx_std_20)
    set_target_properties(${name} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
        BUILD_RPATH ${PROJECT_BINARY_DIR}/lib
        INSTALL_RPATH "$ORIGIN")

    # A class the library uses from another that lacks its export mark fails here, at the library,
    # rather than in the first program that links it. The sanitizers' runtimes are only linked into
    # programs, so there the check is left to the programs.
    if(NOT KQ_SANITIZE)
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()

    add_library(${name}Internal STATIC)
    target_link_libraries(${name}Internal PUBLIC ${name}Objects)
endfunction()

# Links a program of the project's own to the archives of both libraries. Its classes then live in
# the program, so their bundle is the program's: it is pointed at the drawing library's resources.
function(kq_link_internals target)
    target_link_libraries(${target} PRIVATE KQDrawingInternal KQPlatformInternal)
    if(TARGET KQShaders)
        add_dependencies(${target} KQShaders)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/lib/KQDrawing.resources
                $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.resources
        VERBATIM)
endfunction()
