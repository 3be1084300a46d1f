# Install-time step: writes the files that carry absolute paths (the sample
# configuration and the systemd unit) for the prefix being installed to.
# Expects DORV_SOURCE_DIR and the relative install directories to be set.
# A configuration file that is already installed is kept; the new one is
# written beside it as NAME.new.

function(dorv_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Writes content to the installed file path (DESTDIR in front), keeping an
# existing configuration file when asked to.
function(dorv_write_installed path content keep_existing)
  set(target "$ENV{DESTDIR}${path}")
  if(keep_existing AND EXISTS "${target}")
    file(READ "${target}" old)
    if(NOT old STREQUAL content)
      message(STATUS "Keeping: ${target} (the new version is ${target}.new)")
      file(WRITE "${target}.new" "${content}")
      return()
    endif()
  endif()
  message(STATUS "Installing: ${target}")
  file(WRITE "${target}" "${content}")
endfunction()

# Replaces the text `from` by `to` in the variable named var, failing when
# the text is not there (the sample configuration changed shape).
macro(dorv_replace var from to)
  string(FIND "${${var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "conf/dorv.conf no longer holds the text '${from}'")
  endif()
  string(REPLACE "${from}" "${to}" ${var} "${${var}}")
endmacro()

set(prefix_dir "${CMAKE_INSTALL_PREFIX}")
dorv_full_path(sbin_dir "${DORV_SBINDIR}")
dorv_full_path(conf_dir "${DORV_SYSCONFDIR}/dorv")
dorv_full_path(site_dir "${DORV_DATADIR}/dorv/htdocs")
dorv_full_path(icons_dir "${DORV_DATADIR}/dorv/icons")
dorv_full_path(module_dir "${DORV_MODULEDIR}")
dorv_full_path(unit_dir "${DORV_UNITDIR}")
dorv_full_path(log_dir "${DORV_LOCALSTATEDIR}/log/dorv")

file(READ "${DORV_SOURCE_DIR}/conf/dorv.conf" conf)
# The comments about the source tree make way for ones about this file.
dorv_replace(conf "# In the source tree, `make run` serves this file from the top of the
# checkout (`make run PORT=8081` on another port), so the relative paths
# below are taken from there; the installed copy of this file has them
# made absolute.
" "# The paths below are absolute. After a change, `dorv -t -C ${conf_dir}/dorv.conf`
# checks the file before the server is reloaded (`systemctl reload dorv`).
")
dorv_replace(conf "uncomment to load them from where the build puts them
# (build/modules in the source tree). These lines" "uncomment to load them. These lines")
dorv_replace(conf "\nServerRoot \".\"\n" "\nServerRoot \"${prefix_dir}\"\n")
dorv_replace(conf "\nInclude conf/mime.conf\n" "\nInclude \"${conf_dir}/mime.conf\"\n")
dorv_replace(conf "\nInclude conf/icons.conf\n" "\nInclude \"${conf_dir}/icons.conf\"\n")
dorv_replace(conf "\nDocumentRoot htdocs\n" "\nDocumentRoot \"${site_dir}\"\n")
dorv_replace(conf "\nBeginDirectory htdocs\n" "\nBeginDirectory \"${site_dir}\"\n")
dorv_replace(conf "\nIconsDirectory htdocs/icons\n" "\nIconsDirectory \"${icons_dir}\"\n")
dorv_replace(conf "\nBeginDirectory htdocs/icons\n" "\nBeginDirectory \"${icons_dir}\"\n")
dorv_replace(conf "\nDocumentRoot htdocs/examples\n" "\nDocumentRoot \"${site_dir}/examples\"\n")
dorv_replace(conf "\nBeginDirectory htdocs/examples\n" "\nBeginDirectory \"${site_dir}/examples\"\n")
dorv_replace(conf " build/modules/" " ${module_dir}/")
dorv_replace(conf "\nAccessLog logs/access.log combined\n" "\nAccessLog \"${log_dir}/access.log\" combined\n")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${log_dir}")

file(MAKE_DIRECTORY "$ENV{DESTDIR}${conf_dir}")
dorv_write_installed("${conf_dir}/dorv.conf" "${conf}" TRUE)
foreach(table mime.conf icons.conf)
  file(READ "${DORV_SOURCE_DIR}/conf/${table}" content)
  dorv_write_installed("${conf_dir}/${table}" "${content}" TRUE)
endforeach()

set(DORV_SBIN "${sbin_dir}")
set(DORV_CONF "${conf_dir}/dorv.conf")
if(DORV_UNIT_LOG_FILE)
  set(DORV_LOG_ARGS " -l ${DORV_UNIT_LOG_FILE}")
else()
  set(DORV_LOG_ARGS "")
endif()
file(READ "${DORV_SOURCE_DIR}/dist/dorv.service.in" unit)
string(CONFIGURE "${unit}" unit @ONLY)
file(MAKE_DIRECTORY "$ENV{DESTDIR}${unit_dir}")
dorv_write_installed("${unit_dir}/dorv.service" "${unit}" FALSE)

# The site reaches the icons, kept in a directory of their own, through a
# link named /icons.
set(icons_link "$ENV{DESTDIR}${site_dir}/icons")
if(NOT EXISTS "${icons_link}" AND NOT IS_SYMLINK "${icons_link}")
  message(STATUS "Installing: ${icons_link} -> ../icons")
  file(CREATE_LINK "../icons" "${icons_link}" SYMBOLIC)
endif()
