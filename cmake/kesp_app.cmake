# kesp_add_app(NAME n URL u ID id [DISPLAY_NAME text] [ICON png] [LINUX_MENU true|false] [LINUX_TRAY true|false]
#              [CONFIG template] [EXTERNAL_DOWNLOAD_HOSTS list] [EXTERNAL_TARGET_HOSTS list]
#              [EXTERNAL_SELF_HOSTS list] [EXTRA_ASSETS folder] [INSTALL DEFAULT|COMPONENT])
#
# Builds one wrapper executable, named after the product name, with its configuration documents and page scripts
# generated from these settings. CONFIG replaces the wrapper configuration template (tests use it for broken ones).
# EXTRA_ASSETS adds every file of a folder to this executable's asset bundle, at its path inside the folder (tests
# use it for pages on the app-local origin); such a file may not take the place of a bundle file.
# DISPLAY_NAME (default: the product name capitalised) names the launcher entry and titles the window while the page
# has no title; ICON (default KESP_ICON) is the PNG of the window, the tray and the launcher.
# INSTALL adds install rules in a component named after the product (the executable, the launcher entry and the
# icon in the hicolor sizes) and describes the package scripts/make-deb builds of it: DEFAULT puts them in a plain
# `cmake --install` as well, COMPONENT only in `cmake --install --component <name>`.
function(kesp_add_app)
  cmake_parse_arguments(APP "" "NAME;URL;ID;DISPLAY_NAME;ICON;LINUX_MENU;LINUX_TRAY;CONFIG;EXTRA_ASSETS;INSTALL"
                        "EXTERNAL_DOWNLOAD_HOSTS;EXTERNAL_TARGET_HOSTS;EXTERNAL_SELF_HOSTS" ${ARGN})
  if(NOT APP_NAME MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "product name '${APP_NAME}' must be one lower-case word")
  endif()
  if(NOT APP_URL MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*://")
    if(APP_URL MATCHES "^/|://")
      message(FATAL_ERROR "KESP_URL '${APP_URL}' must be an absolute URL or a relative asset path")
    endif()
  endif()
  if(NOT APP_DISPLAY_NAME)
    string(SUBSTRING ${APP_NAME} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${APP_NAME} 1 -1 rest)
    set(APP_DISPLAY_NAME "${first}${rest}")
  endif()
  if(APP_DISPLAY_NAME MATCHES "[\t\r\n]" OR APP_DISPLAY_NAME MATCHES "^ *$")
    message(FATAL_ERROR "display name '${APP_DISPLAY_NAME}' must be one line of visible text")
  endif()
  if(NOT APP_ICON)
    set(APP_ICON ${KESP_ICON})
  endif()
  kesp_check_png(${APP_ICON})
  get_filename_component(APP_ICON ${APP_ICON} ABSOLUTE)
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
            components.css=${PROJECT_SOURCE_DIR}/page-scripts/components.css
            style.css=${PROJECT_SOURCE_DIR}/page-scripts/style.css
    COMMAND ${CMAKE_COMMAND} -E touch ${gen}/documents.stamp
    DEPENDS embed ${gen}/kesp.conf.json ${gen}/host.conf.json ${gen}/event.js
            ${PROJECT_SOURCE_DIR}/page-scripts/components.js ${PROJECT_SOURCE_DIR}/page-scripts/components.css
            ${PROJECT_SOURCE_DIR}/page-scripts/style.css
    COMMENT "Embedding the documents of ${APP_NAME}")

  string(REPLACE "\\" "\\\\" KESP_DISPLAY_NAME_C "${APP_DISPLAY_NAME}")
  string(REPLACE "\"" "\\\"" KESP_DISPLAY_NAME_C "${KESP_DISPLAY_NAME_C}")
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
    # The third-party inputs are staged by the product bundle's target, possibly in another directory.
    add_dependencies(${APP_NAME}_assets kesp_assets)
    set(assets ${APP_NAME}_assets)
  endif()
  # An icon of its own costs a decoding and compression of its pixels; the product's is shared.
  set(images kesp_images)
  if(NOT APP_ICON STREQUAL KESP_ICON)
    kesp_add_images(${APP_NAME}_images ${APP_ICON} ${gen}/images)
    set(images ${APP_NAME}_images)
  endif()
  target_link_libraries(${APP_NAME} PRIVATE kesp_core ${APP_NAME}_documents ${assets} ${images})

  if(APP_INSTALL)
    kesp_install_app()
  endif()
endfunction()

# Fails the configuration unless `file` is a PNG image.
function(kesp_check_png file)
  if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
    message(FATAL_ERROR "icon '${file}' not found")
  endif()
  file(READ ${file} magic LIMIT 8 HEX)
  if(NOT magic STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "icon '${file}' is not a PNG image")
  endif()
endfunction()

# ImageMagick's convert, which scales the icon at build time.
function(kesp_find_convert)
  find_program(KESP_CONVERT convert)
  if(NOT KESP_CONVERT)
    message(FATAL_ERROR "ImageMagick's convert not found: it scales the app's icon (apt-get install imagemagick)")
  endif()
endfunction()

# A library whose kesp_images() holds the pixels of `icon` under the key "icon", and the same image scaled to the
# sizes window lists and task switchers draw under "icon-<size>" (its longer side; none larger than the image).
# Scaled here, so that starting the app costs no scaling and only the decoding of small images.
function(kesp_add_images target icon out)
  kesp_find_convert()
  # The image's size, from its PNG header: width and height are the first fields of the IHDR chunk.
  file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
  string(SUBSTRING "${header}" 0 8 width)
  string(SUBSTRING "${header}" 8 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  set(longest ${width})
  if(height GREATER width)
    set(longest ${height})
  endif()
  get_filename_component(out_dir ${out} DIRECTORY)
  set(scale_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir})
  set(sized "")
  foreach(size 16 24 32 48 64 128 256)
    if(size GREATER longest)
      break()
    endif()
    list(APPEND scale_commands COMMAND ${KESP_CONVERT} ${icon} -resize ${size}x${size} -strip PNG32:${out}-${size}.png)
    list(APPEND sized icon-${size}=${out}-${size}.png)
  endforeach()
  if(NOT sized)
    set(sized icon-${longest}=${icon})
  endif()
  # embed leaves unchanged outputs alone, so a stamp records that it ran.
  add_custom_command(
    OUTPUT ${out}.stamp
    BYPRODUCTS ${out}.cpp ${out}.S
    ${scale_commands}
    COMMAND embed ${out} kesp_images --rgba icon=${icon} ${sized}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.stamp
    DEPENDS embed ${icon}
    COMMENT "Decoding and scaling the icon ${icon}"
    VERBATIM)
  add_library(${target} STATIC ${out}.stamp ${out}.cpp ${out}.S)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The .S file pulls the pixels in with .incbin, which no dependency scan sees.
  set_source_files_properties(${out}.S PROPERTIES OBJECT_DEPENDS ${out}.stamp)
endfunction()

# Install rules and package description of the app that kesp_add_app is describing (its variables in scope).
macro(kesp_install_app)
  if(NOT APP_INSTALL MATCHES "^(DEFAULT|COMPONENT)$")
    message(FATAL_ERROR "INSTALL takes DEFAULT or COMPONENT, not '${APP_INSTALL}'")
  endif()
  set(exclude "")
  if(APP_INSTALL STREQUAL "COMPONENT")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  include(GNUInstallDirs)
  kesp_find_convert()

  # The launcher's icon in the hicolor sizes, centred on a transparent square when the image is not square. No time
  # stamps in the files, so the same icon always gives the same bytes.
  set(icon_files "")
  set(icon_commands "")
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(icon_file ${gen}/hicolor/${size}x${size}/apps/${APP_ID}.png)
    list(APPEND icon_files ${icon_file})
    list(APPEND icon_commands
         COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/hicolor/${size}x${size}/apps
         COMMAND ${KESP_CONVERT} ${APP_ICON} -background none -resize ${size}x${size} -gravity center
                 -extent ${size}x${size} -strip -define png:exclude-chunks=date,time PNG32:${icon_file})
  endforeach()
  add_custom_command(OUTPUT ${icon_files} ${icon_commands} DEPENDS ${APP_ICON}
                     COMMENT "Scaling the launcher icon of ${APP_NAME}" VERBATIM)
  # Not a dependency of the executable: running the app does not need them, installing and packaging build all.
  add_custom_target(${APP_NAME}_icons ALL DEPENDS ${icon_files})

  # The launcher entry is named after the bundle identifier (the application id desktops match windows by) and
  # names the same window class as the running app. It starts the executable by its full path, which is known only
  # when installing (`cmake --install --prefix`): a folder such as ~/.local/bin need not be on the launcher's PATH.
  string(REPLACE "\\" "\\\\" APP_DISPLAY_NAME_ENTRY "${APP_DISPLAY_NAME}")
  set(APP_EXEC "@APP_EXEC@")
  configure_file(${PROJECT_SOURCE_DIR}/config/app.desktop.in ${gen}/app.desktop.in @ONLY)
  file(CONFIGURE OUTPUT ${gen}/install-entry.cmake CONTENT [[
set(APP_EXEC "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/@APP_NAME@")
# Installs for other places may run at the same time: each writes its entry in a folder of its own.
string(SHA1 place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
configure_file("@gen@/app.desktop.in" "@gen@/install-${place}/@APP_ID@.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications" TYPE FILE
     FILES "@gen@/install-${place}/@APP_ID@.desktop")
file(REMOVE_RECURSE "@gen@/install-${place}")
]] @ONLY)

  install(TARGETS ${APP_NAME} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${APP_NAME} ${exclude})
  install(SCRIPT ${gen}/install-entry.cmake COMPONENT ${APP_NAME} ${exclude})
  install(DIRECTORY ${gen}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT ${APP_NAME} ${exclude})

  # What scripts/make-deb needs to know of the package beyond the installed files: one `key=value` a line.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packages/${APP_NAME}.txt CONTENT [[
name=@APP_NAME@
id=@APP_ID@
display_name=@APP_DISPLAY_NAME@
url=@APP_URL@
host=@KESP_HOST@
version=@PROJECT_VERSION@
maintainer=@KESP_MAINTAINER@
]] @ONLY)
endmacro()
