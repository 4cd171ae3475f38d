# What `cmake --install` puts under the prefix, the files other projects find the libraries by, and
# the Debian package `make package` builds from the same install. Every path is relative to the
# prefix, so an installed tree still works after it is moved.
include(CMakePackageConfigHelpers)

install(TARGETS KQPlatform KQDrawing EXPORT KQDrawingTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

# The public headers keep their paths under the include folder, as hosts write them.
foreach(library KQPlatform KQDrawing)
    get_target_property(headers ${library} KQ_PUBLIC_HEADERS)
    foreach(header ${headers})
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${header} generated)
        if(generated)
            cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${PROJECT_BINARY_DIR}/include OUTPUT_VARIABLE relative)
        else()
            cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
        endif()
        cmake_path(GET relative PARENT_PATH folder)
        install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
    endforeach()
endforeach()

# The shader library goes where NSBundle looks for the drawing library's resources: beside the
# shared object, in KQDrawing.resources.
if(TARGET KQShaders)
    install(TARGETS KQShaders LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/KQDrawing.resources COMPONENT runtime)
endif()
# The Vulkan device's SPIR-V of the same functions, beside it.
if(TARGET KQShadersSpirv)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/lib/KQDrawing.resources/default.metallib.spirv
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/KQDrawing.resources COMPONENT runtime)
endif()

# The example tools find the libraries beside them, relative to their own place.
if(TARGET kqdrawing-demo)
    set_target_properties(kqdrawing-demo kqdrawing-render PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS kqdrawing-demo kqdrawing-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

set(KQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KQDrawing)
install(EXPORT KQDrawingTargets NAMESPACE KQDrawing:: DESTINATION ${KQ_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KQDrawingConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KQDrawingConfig.cmake INSTALL_DESTINATION ${KQ_CMAKE_DIR})
# Within one major version the interface only grows.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KQDrawingConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KQDrawingConfig.cmake ${PROJECT_BINARY_DIR}/KQDrawingConfigVersion.cmake
    DESTINATION ${KQ_CMAKE_DIR} COMPONENT development)

file(RELATIVE_PATH KQ_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KQ_PC_TO_PREFIX ${KQ_PC_TO_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/kqdrawing.pc.in ${PROJECT_BINARY_DIR}/kqdrawing.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kqdrawing.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# One package holds the libraries, their resources, the headers, the package files and the tools;
# dpkg-shlibdeps works out what it depends on from the shared objects and programs in it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kqdrawing)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KQDrawing developers <kqdrawing@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shows a remote computer's screen and cursor inside a host's window")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
