# kesp_add_app(NAME n URL u ID id [LINUX_MENU true|false] [LINUX_TRAY true|false] [CONFIG template]
#              [EXTERNAL_DOWNLOAD_HOSTS list] [EXTERNAL_TARGET_HOSTS list] [EXTERNAL_SELF_HOSTS list])
#
# Builds one wrapper executable, named after the product name, with its configuration documents and page scripts
# generated from these settings. CONFIG replaces the wrapper configuration template (tests use it for broken ones).
function(kesp_add_app)
  cmake_parse_arguments(APP "" "NAME;URL;ID;LINUX_MENU;LINUX_TRAY;CONFIG"
                        "EXTERNAL_DOWNLOAD_HOSTS;EXTERNAL_TARGET_HOSTS;EXTERNAL_SELF_HOSTS" ${ARGN})
  if(NOT APP_NAME MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "product name '${APP_NAME}' must be one lower-case word")
  endif()
  if(NOT APP_URL MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*://")
    if(APP_URL MATCHES "^/|://")
      message(FATAL_ERROR "KESP_URL '${APP_URL}' must be an absolute URL or a relative asset path")
    endif()
  endif()
  if(NOT DEFINED APP_LINUX_MENU)
    set(APP_LINUX_MENU false)
  endif()
  if(NOT DEFINED APP_LINUX_TRAY)
    set(APP_LINUX_TRAY true)
  endif()
  if(NOT APP_CONFIG)
    set(APP_CONFIG ${PROJECT_SOURCE_DIR}/config/kesp.conf.json.in)
  endif()

  # The host the page bridge is open to: the URL's host, without port or credentials.
  set(KESP_HOST "")
  if(APP_URL MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*://([^/?#]*)")
    set(authority ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^.*@" "" authority "${authority}")
    if(authority MATCHES "^\\[([^]]*)\\]")
      set(KESP_HOST ${CMAKE_MATCH_1})
    else()
      string(REGEX REPLACE ":[0-9]*$" "" KESP_HOST "${authority}")
    endif()
  endif()

  set(KESP_URL ${APP_URL})
  set(KESP_NAME ${APP_NAME})
  set(KESP_LINUX_MENU ${APP_LINUX_MENU})
  set(KESP_LINUX_TRAY ${APP_LINUX_TRAY})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated/${APP_NAME})
  configure_file(${APP_CONFIG} ${gen}/kesp.conf.json @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/config/host.conf.json.in ${gen}/host.conf.json @ONLY)

  # Host lists of the event script become JSON string literals in place of their placeholder comments.
  file(READ ${PROJECT_SOURCE_DIR}/page-scripts/event.js event_js)
  foreach(list DOWNLOAD TARGET SELF)
    set(literals "")
    foreach(host IN LISTS APP_EXTERNAL_${list}_HOSTS)
      if(NOT host MATCHES "^[A-Za-z0-9.:-]+$")
        message(FATAL_ERROR "'${host}' is not a host name")
      endif()
      list(APPEND literals "\"${host}\"")
    endforeach()
    string(JOIN ", " literals ${literals})
    string(REPLACE "/*@KESP_EXTERNAL_${list}_HOSTS@*/" "${literals}" event_js "${event_js}")
  endforeach()
  file(CONFIGURE OUTPUT ${gen}/event.js CONTENT "${event_js}" @ONLY NEWLINE_STYLE UNIX)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/page-scripts/event.js)

  add_custom_command(
    OUTPUT ${gen}/documents.cpp ${gen}/documents.S
    COMMAND embed ${gen}/documents kesp_documents --text
            wrapper=${gen}/kesp.conf.json host=${gen}/host.conf.json
            components.js=${PROJECT_SOURCE_DIR}/page-scripts/components.js
            event.js=${gen}/event.js
            style.js=${PROJECT_SOURCE_DIR}/page-scripts/style.js
    DEPENDS embed ${gen}/kesp.conf.json ${gen}/host.conf.json ${gen}/event.js
            ${PROJECT_SOURCE_DIR}/page-scripts/components.js ${PROJECT_SOURCE_DIR}/page-scripts/style.js
    COMMENT "Embedding the documents of ${APP_NAME}")

  configure_file(${PROJECT_SOURCE_DIR}/src/build_info.cpp.in ${gen}/build_info.cpp @ONLY)
  add_library(${APP_NAME}_documents STATIC ${gen}/documents.cpp ${gen}/documents.S ${gen}/build_info.cpp)
  target_include_directories(${APP_NAME}_documents PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_executable(${APP_NAME} ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(${APP_NAME} PRIVATE kesp_core ${APP_NAME}_documents kesp_assets)
endfunction()
