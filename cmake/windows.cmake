# The libraries of the Windows program (cross-built with cmake/mingw-w64.cmake).
# The compiled ones come static from the prefix scripts/windows-libs builds
# (given as CMAKE_FIND_ROOT_PATH and CMAKE_PREFIX_PATH). The header-only ones
# are the host's Debian packages: a folder of links to just those headers,
# since the host's include folder as a whole would shadow mingw's C library.
set(OMBRIX_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the host's header-only libraries are")
set(OMBRIX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost toml++ nlohmann date)
  if(NOT EXISTS ${OMBRIX_HOST_INCLUDE_DIR}/${dir})
    message(FATAL_ERROR "${OMBRIX_HOST_INCLUDE_DIR}/${dir} is missing: run scripts/setup")
  endif()
  file(MAKE_DIRECTORY ${OMBRIX_HOST_HEADERS})
  file(CREATE_LINK ${OMBRIX_HOST_INCLUDE_DIR}/${dir} ${OMBRIX_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
foreach(target Boost::headers tomlplusplus::tomlplusplus nlohmann_json::nlohmann_json date::date)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${OMBRIX_HOST_HEADERS})
endforeach()
# Asio on Windows: Winsock 2 and the Windows 10 API.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)

find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(LibArchive REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Static libarchive: its header must not declare DLL imports.
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
