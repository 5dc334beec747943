# kesp_add_app(NAME n URL u ID id [LINUX_MENU true|false] [LINUX_TRAY true|false] [CONFIG template]
#              [EXTERNAL_DOWNLOAD_HOSTS list] [EXTERNAL_TARGET_HOSTS list] [EXTERNAL_SELF_HOSTS list]
#              [EXTRA_ASSETS folder])
#
# Builds one wrapper executable, named after the product name, with its configuration documents and page scripts
# generated from these settings. CONFIG replaces the wrapper configuration template (tests use it for broken ones).
# EXTRA_ASSETS adds every file of a folder to this executable's asset bundle, at its path inside the folder (tests
# use it for pages on the app-local origin); such a file may not take the place of a bundle file.
function(kesp_add_app)
  cmake_parse_arguments(APP "INSTALL" "NAME;URL;ID;LINUX_MENU;LINUX_TRAY;CONFIG;EXTRA_ASSETS"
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
  # The remote pages that may use the bridge: those of the wrapped host in the main window. A start page on the
  # app-local origin wraps no remote site, so then no remote page gets the bridge.
  # A site served over https keeps the bridge to its https pages: a plain-http page of the same host may come from
  # anyone on the network.
  if(KESP_HOST STREQUAL "")
    set(KESP_REMOTE_ACCESS "")
  else()
    set(schemes "")
    if(APP_URL MATCHES "^[hH][tT][tT][pP][sS]://")
      set(schemes "                \"schemes\": [\"https\"],\n")
    endif()
    string(CONCAT KESP_REMOTE_ACCESS "\n"
           "            {\n"
           "                \"host\": \"${KESP_HOST}\",\n"
           "${schemes}"
           "                \"windows\": [\"kesp\"],\n"
           "                \"plugins\": false\n"
           "            }\n"
           "        ")
  endif()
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

  # embed leaves unchanged outputs alone, so a stamp records that it ran and the assembly that pulls in the data
  # is rebuilt whenever the data may have changed.
  add_custom_command(
    OUTPUT ${gen}/documents.stamp
    BYPRODUCTS ${gen}/documents.cpp ${gen}/documents.S
    COMMAND embed ${gen}/documents kesp_documents --text
            wrapper=${gen}/kesp.conf.json host=${gen}/host.conf.json
            components.js=${PROJECT_SOURCE_DIR}/page-scripts/components.js
            event.js=${gen}/event.js
            style.js=${PROJECT_SOURCE_DIR}/page-scripts/style.js
    COMMAND ${CMAKE_COMMAND} -E touch ${gen}/documents.stamp
    DEPENDS embed ${gen}/kesp.conf.json ${gen}/host.conf.json ${gen}/event.js
            ${PROJECT_SOURCE_DIR}/page-scripts/components.js ${PROJECT_SOURCE_DIR}/page-scripts/style.js
    COMMENT "Embedding the documents of ${APP_NAME}")

  configure_file(${PROJECT_SOURCE_DIR}/src/build_info.cpp.in ${gen}/build_info.cpp @ONLY)
  add_library(${APP_NAME}_documents STATIC ${gen}/documents.stamp ${gen}/documents.cpp ${gen}/documents.S
                                            ${gen}/build_info.cpp)
  set_source_files_properties(${gen}/documents.S PROPERTIES OBJECT_DEPENDS ${gen}/documents.stamp)
  target_include_directories(${APP_NAME}_documents PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_executable(${APP_NAME} ${PROJECT_SOURCE_DIR}/src/main.cpp)

  set(assets kesp_assets)
  if(APP_EXTRA_ASSETS)
    file(GLOB_RECURSE extra_files RELATIVE ${APP_EXTRA_ASSETS} CONFIGURE_DEPENDS ${APP_EXTRA_ASSETS}/*)
    if(NOT extra_files)
      message(FATAL_ERROR "EXTRA_ASSETS folder '${APP_EXTRA_ASSETS}' holds no files")
    endif()
    set(asset_args ${KESP_ASSET_ARGS})
    set(asset_inputs ${KESP_ASSET_INPUTS})
    foreach(rel IN LISTS extra_files)
      if("/${rel}" IN_LIST KESP_ASSET_PATHS)
        message(FATAL_ERROR "EXTRA_ASSETS file '${rel}' would replace the bundle's /${rel}")
      endif()
      list(APPEND asset_args "/${rel}=${APP_EXTRA_ASSETS}/${rel}")
      list(APPEND asset_inputs ${APP_EXTRA_ASSETS}/${rel})
    endforeach()
    add_custom_command(
      OUTPUT ${gen}/assets.stamp
      BYPRODUCTS ${gen}/assets.cpp ${gen}/assets.S
      COMMAND embed ${gen}/assets kesp_assets --brotli ${asset_args}
      COMMAND ${CMAKE_COMMAND} -E touch ${gen}/assets.stamp
      DEPENDS embed ${asset_inputs}
      COMMENT "Compressing the asset bundle of ${APP_NAME}"
      VERBATIM)
    add_library(${APP_NAME}_assets STATIC ${gen}/assets.stamp ${gen}/assets.cpp ${gen}/assets.S)
    target_include_directories(${APP_NAME}_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
    set_source_files_properties(${gen}/assets.S PROPERTIES OBJECT_DEPENDS ${gen}/assets.stamp)
    target_link_libraries(${APP_NAME}_assets PUBLIC kesp_images)
    # The third-party inputs are staged by the product bundle's target, possibly in another directory.
    add_dependencies(${APP_NAME}_assets kesp_assets)
    set(assets ${APP_NAME}_assets)
  endif()
  target_link_libraries(${APP_NAME} PRIVATE kesp_core ${APP_NAME}_documents ${assets})

  if(APP_INSTALL)
    # The launcher entry is named after the bundle identifier (the application id desktops match windows by) and
    # names the same window class as the running app.
    configure_file(${PROJECT_SOURCE_DIR}/config/app.desktop.in ${gen}/${APP_ID}.desktop @ONLY)
    include(GNUInstallDirs)
    install(TARGETS ${APP_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${gen}/${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/png/icon_512.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps RENAME ${APP_NAME}.png)
  endif()
endfunction()
