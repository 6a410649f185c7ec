# One imported target per outside library, all under the dep:: prefix, so that a
# module names what it uses and nothing more. Headers come in as SYSTEM includes.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(quorrel_pkg name module)
  pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(dep::${name} ALIAS PkgConfig::PC_${name})
endfunction()

# --- Boost: Asio and Beast compiled once, in their own translation unit ---------
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS system)
find_package(OpenSSL 3 REQUIRED)
add_library(quorrel_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_compile_definitions(quorrel_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(quorrel_asio PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(dep::asio ALIAS quorrel_asio)
add_library(dep::boost ALIAS Boost::headers)
add_library(quorrel_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url_impl.cpp)
target_link_libraries(quorrel_boost_url PUBLIC Boost::headers)
add_library(dep::boost_url ALIAS quorrel_boost_url)

# --- Formatting and configuration formats -------------------------------------
find_package(fmt REQUIRED)
add_library(dep::fmt ALIAS fmt::fmt)
find_package(nlohmann_json 3.11 REQUIRED)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
quorrel_pkg(toml tomlplusplus)
quorrel_pkg(yaml yaml-cpp)

# --- Crypto ---------------------------------------------------------------------
add_library(dep::ssl ALIAS OpenSSL::SSL)
add_library(dep::crypto ALIAS OpenSSL::Crypto)
quorrel_pkg(sodium libsodium)

# --- Compression and hashing ----------------------------------------------------
quorrel_pkg(zstd libzstd)
# The advanced (static-context) zstd API is only exported by the static archive.
find_library(ZSTD_STATIC_LIB NAMES libzstd.a REQUIRED)
add_library(quorrel_zstd_static INTERFACE)
target_link_libraries(quorrel_zstd_static INTERFACE ${ZSTD_STATIC_LIB})
target_compile_definitions(quorrel_zstd_static INTERFACE ZSTD_STATIC_LINKING_ONLY)
add_library(dep::zstd_static ALIAS quorrel_zstd_static)
quorrel_pkg(lz4 liblz4)
quorrel_pkg(zlib zlib)
# Only the tests and the benchmarks write bzip2; a build of the programs alone
# (`make run`) does without it.
if(QUORREL_BUILD_TESTS OR QUORREL_BUILD_BENCH)
  find_package(BZip2 REQUIRED)
  add_library(dep::bz2 ALIAS BZip2::BZip2)
endif()
quorrel_pkg(webp libwebp)
quorrel_pkg(png libpng)
quorrel_pkg(jpeg libjpeg)
quorrel_pkg(xxhash libxxhash)
include(${CMAKE_CURRENT_LIST_DIR}/Blake3.cmake)

# --- Archives, documents, text --------------------------------------------------
quorrel_pkg(archive libarchive)
quorrel_pkg(zip libzip)
quorrel_pkg(poppler poppler-cpp)
quorrel_pkg(expat expat)
quorrel_pkg(gumbo gumbo)
quorrel_pkg(uchardet uchardet)
quorrel_pkg(freexl freexl)
quorrel_pkg(plist libplist-2.0)
quorrel_pkg(pcre2 libpcre2-8)
quorrel_pkg(idn2 libidn2)
quorrel_pkg(icu "icu-uc;icu-i18n")
find_package(mimalloc REQUIRED)
add_library(dep::mimalloc ALIAS mimalloc)

# --- Network --------------------------------------------------------------------
quorrel_pkg(curl libcurl)
quorrel_pkg(nghttp2 libnghttp2)
quorrel_pkg(ngtcp2 "libngtcp2;libngtcp2_crypto_gnutls")
quorrel_pkg(gnutls gnutls)
quorrel_pkg(grpc "grpc++;protobuf")
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# --- Desktop --------------------------------------------------------------------
quorrel_pkg(secret libsecret-1)
quorrel_pkg(gio gio-2.0)
quorrel_pkg(gtk gtk+-3.0)
quorrel_pkg(webkit webkit2gtk-4.1)
# The window backend loads WebKitGTK when it first starts
# (platform/desktop/gtk_calls.h): it compiles against GTK's and WebKit's headers
# but links neither (but in the AddressSanitizer build, platform/CMakeLists.txt),
# so that a process that opens no window does not bind their ~170 libraries at
# start.
add_library(quorrel_webkit_headers INTERFACE)
foreach(pkg gtk webkit)
  target_include_directories(quorrel_webkit_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:PkgConfig::PC_${pkg},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(quorrel_webkit_headers INTERFACE
    $<TARGET_PROPERTY:PkgConfig::PC_${pkg},INTERFACE_COMPILE_OPTIONS>)
endforeach()
add_library(dep::webkit_headers ALIAS quorrel_webkit_headers)

# --- Tests and benchmarks -------------------------------------------------------
# Looked for only when they are built, so that a build of the programs alone
# (`make run`) needs neither installed.
if(QUORREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
