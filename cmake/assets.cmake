# The asset bundle (served on the app-local origin) and the app's icon, compiled in by tools/embed.
#
# The bundle holds exactly the paths listed below: our own files, committed in dist/, and third-party files that
# tools/vendor/stage takes at build time from the npm packages pinned in tools/vendor/package-lock.json. Third-party
# code is never committed; a path that names a library version carries that version.
set(KESP_DIST_FILES
    index.html cli.js favicon.ico favicon.png touchicon.png tileicon.png robots.txt LICENSE
    css/aria-ng-4a38f3a4ab.min.css css/plugins-ccac6fc3fc.min.css
    js/aria-ng-a0b72e89e6.min.js js/plugins-b3cb190423.min.js
    langs/zh_Hans.txt langs/zh_Hant.txt)
set(KESP_VENDOR_FILES
    css/bootstrap-3.4.1.min.css js/bootstrap-3.4.1.min.js js/jquery-3.3.1.min.js
    js/angular-packages-1.6.10.min.js js/echarts-common-3.8.5.min.js js/moment-with-locales-2.29.4.min.js
    fonts/fontawesome-webfont.eot fonts/fontawesome-webfont.svg fonts/fontawesome-webfont.ttf
    fonts/fontawesome-webfont.woff fonts/fontawesome-webfont.woff2)

set(dist_dir ${PROJECT_SOURCE_DIR}/dist)
set(vendor_src ${PROJECT_SOURCE_DIR}/tools/vendor)
set(vendor_dir ${CMAKE_BINARY_DIR}/dist-vendor)
set(assets_gen ${CMAKE_BINARY_DIR}/generated/assets)

# dist/ and the list must agree: a file added to dist/ alone would never ship, one missing would break the page.
# Hidden files (editor swap files and the like) are not part of the bundle.
file(GLOB_RECURSE dist_found RELATIVE ${dist_dir} CONFIGURE_DEPENDS ${dist_dir}/*)
foreach(rel IN LISTS dist_found)
  if(NOT rel IN_LIST KESP_DIST_FILES AND NOT rel MATCHES "(^|/)\\.")
    message(FATAL_ERROR "dist/${rel} is not in the asset bundle: add it to KESP_DIST_FILES in cmake/assets.cmake "
                        "or remove it")
  endif()
endforeach()
set(dist_files "")
set(asset_args "")
foreach(rel IN LISTS KESP_DIST_FILES)
  if(NOT EXISTS ${dist_dir}/${rel})
    message(FATAL_ERROR "Asset bundle file dist/${rel} not found")
  endif()
  list(APPEND dist_files ${dist_dir}/${rel})
  list(APPEND asset_args "/${rel}=${dist_dir}/${rel}")
endforeach()

find_program(KESP_NPM npm)
if(NOT KESP_NPM)
  message(FATAL_ERROR "npm not found. The asset bundle's third-party files are installed from the npm registry "
                      "when building; install Node.js and npm (scripts/install-deps does).")
endif()
set(vendor_files "")
foreach(rel IN LISTS KESP_VENDOR_FILES)
  list(APPEND vendor_files ${vendor_dir}/${rel})
  list(APPEND asset_args "/${rel}=${vendor_dir}/${rel}")
endforeach()

# The script skips `npm ci` when the installed packages already match the lock file and rewrites every output, so
# it runs again only when the pins, the script or an output change.
add_custom_command(
  OUTPUT ${vendor_dir}/.staged ${vendor_files}
  COMMAND ${CMAKE_COMMAND} -E env NPM=${KESP_NPM} bash ${vendor_src}/stage ${CMAKE_BINARY_DIR}
  DEPENDS ${vendor_src}/stage ${vendor_src}/package.json ${vendor_src}/package-lock.json
  COMMENT "Staging the third-party web assets from npm"
  VERBATIM)

# What a bundle with extra files is built from (kesp_add_app EXTRA_ASSETS): the same entries, paths and inputs.
set(KESP_ASSET_ARGS ${asset_args})
set(KESP_ASSET_INPUTS ${dist_files} ${vendor_dir}/.staged ${vendor_files})
set(KESP_ASSET_PATHS "")
foreach(rel IN LISTS KESP_DIST_FILES KESP_VENDOR_FILES)
  list(APPEND KESP_ASSET_PATHS "/${rel}")
endforeach()

# embed leaves unchanged outputs alone (no needless recompile and relink), so a stamp records that it ran;
# otherwise an input touched without a change would rerun it on every build.
add_custom_command(
  OUTPUT ${assets_gen}/assets.stamp
  BYPRODUCTS ${assets_gen}/assets.cpp ${assets_gen}/assets.S
  COMMAND ${CMAKE_COMMAND} -E make_directory ${assets_gen}
  COMMAND embed ${assets_gen}/assets kesp_assets --brotli ${asset_args}
  COMMAND ${CMAKE_COMMAND} -E touch ${assets_gen}/assets.stamp
  DEPENDS embed ${dist_files} ${vendor_dir}/.staged ${vendor_files}
  COMMENT "Compressing the asset bundle"
  VERBATIM)
# The stamp is listed so that the generator command belongs to its target.
add_library(kesp_assets STATIC ${assets_gen}/assets.stamp ${assets_gen}/assets.cpp ${assets_gen}/assets.S)
target_include_directories(kesp_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
# The product's icon, for the window and the tray. A library of its own, so that a variant can link another icon
# (kesp_add_app ICON) or a bundle with extra files (kesp_add_app EXTRA_ASSETS) beside the rest.
kesp_check_png(${KESP_ICON})
kesp_add_images(kesp_images ${KESP_ICON} ${assets_gen}/images)
# The .S file pulls the data in with .incbin, which no dependency scan sees: its text stays the same when only the
# data changes, so it is assembled again whenever embed has run.
set_source_files_properties(${assets_gen}/assets.S PROPERTIES OBJECT_DEPENDS ${assets_gen}/assets.stamp)
