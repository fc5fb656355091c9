# Third-party libraries of the Windows (mingw-w64) build, as the same imported
# targets the Linux build gets from find_package. The static libraries are
# built from Debian's source packages by scripts/build-mingw-deps.sh into a
# cache folder named by the tag below; change the tag whenever that script
# builds something different.
set(QV_MINGW_DEPS_TAG "bookworm-gcc12posix-r1")
set(QV_MINGW_DEPS "/var/cache/quorvel-mingw/${QV_MINGW_DEPS_TAG}" CACHE PATH
    "Folder of the prebuilt mingw dependencies (scripts/build-mingw-deps.sh)")

if(NOT EXISTS "${QV_MINGW_DEPS}/.complete")
  message(FATAL_ERROR "No mingw dependencies in ${QV_MINGW_DEPS}: "
                      "run scripts/build-mingw-deps.sh first")
endif()
file(READ "${QV_MINGW_DEPS}/.complete" _qv_deps_tag)
string(STRIP "${_qv_deps_tag}" _qv_deps_tag)
if(NOT _qv_deps_tag STREQUAL QV_MINGW_DEPS_TAG)
  message(FATAL_ERROR "${QV_MINGW_DEPS} was built as '${_qv_deps_tag}', this tree needs "
                      "'${QV_MINGW_DEPS_TAG}': run scripts/build-mingw-deps.sh")
endif()

foreach(_qv_lib boost_thread boost_chrono cryptopp crypto)
  if(NOT EXISTS "${QV_MINGW_DEPS}/lib/lib${_qv_lib}.a")
    message(FATAL_ERROR "${QV_MINGW_DEPS}/lib/lib${_qv_lib}.a is missing")
  endif()
endforeach()

# Headers of Boost: a folder that holds only a link to Debian's /usr/include/boost,
# so that glibc's headers never come into a Windows build. Marked as system
# headers, so their warnings do not fail the build.
set(_qv_boost_inc "${QV_MINGW_DEPS}/boost-include")
set(_qv_inc "${QV_MINGW_DEPS}/include")

add_library(qv_mingw_boost_headers INTERFACE)
target_include_directories(qv_mingw_boost_headers SYSTEM INTERFACE "${_qv_boost_inc}")
target_compile_definitions(qv_mingw_boost_headers INTERFACE
  BOOST_ALL_NO_LIB BOOST_THREAD_USE_LIB _WIN32_WINNT=0x0601)
target_link_libraries(qv_mingw_boost_headers INTERFACE ws2_32 mswsock)

# System and Date_Time are header-only in this Boost.
add_library(Boost::system INTERFACE IMPORTED)
target_link_libraries(Boost::system INTERFACE qv_mingw_boost_headers)
add_library(Boost::date_time INTERFACE IMPORTED)
target_link_libraries(Boost::date_time INTERFACE qv_mingw_boost_headers)

add_library(Boost::chrono STATIC IMPORTED)
set_target_properties(Boost::chrono PROPERTIES
  IMPORTED_LOCATION "${QV_MINGW_DEPS}/lib/libboost_chrono.a"
  INTERFACE_LINK_LIBRARIES qv_mingw_boost_headers)
add_library(Boost::thread STATIC IMPORTED)
set_target_properties(Boost::thread PROPERTIES
  IMPORTED_LOCATION "${QV_MINGW_DEPS}/lib/libboost_thread.a"
  INTERFACE_LINK_LIBRARIES "Boost::chrono;qv_mingw_boost_headers")

# Crypto++, included as <cryptopp/...> like Debian's libcrypto++-dev.
add_library(PkgConfig::CRYPTOPP STATIC IMPORTED)
set_target_properties(PkgConfig::CRYPTOPP PROPERTIES
  IMPORTED_LOCATION "${QV_MINGW_DEPS}/lib/libcryptopp.a"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_qv_inc}"
  INTERFACE_INCLUDE_DIRECTORIES "${_qv_inc}")

# OpenSSL's libcrypto alone (the simulated server uses its Blowfish).
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${QV_MINGW_DEPS}/lib/libcrypto.a"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_qv_inc}"
  INTERFACE_INCLUDE_DIRECTORIES "${_qv_inc}"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32;gdi32")
set(OPENSSL_FOUND TRUE)
set(OPENSSL_INCLUDE_DIR "${_qv_inc}")
set(OPENSSL_CRYPTO_LIBRARY "${QV_MINGW_DEPS}/lib/libcrypto.a")

# The posix-threads mingw runtime gives std::thread by itself.
add_library(Threads::Threads INTERFACE IMPORTED)
set(Threads_FOUND TRUE)
set(CMAKE_THREAD_LIBS_INIT "")

# Windows finds a program's DLLs beside it: programs and DLLs of the build go
# into one folder, so the tests start under Wine without a search path.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()
