# What `cmake --install` puts on the device besides the programs (their own rules install them
# to bin). The device layout, with the usual prefix /usr:
#
#   /usr/bin/rfidd, /usr/bin/kv610ui
#   /usr/share/kv610ui/res/*.jpg                  kv610ui runs in /usr/share/kv610ui
#   /usr/libexec/doorstation/run-logged           starts a program with its output in syslog
#   /usr/share/doorstation/inittab.doorstation    respawn lines to merge into /etc/inittab
#   /usr/share/doorstation/doorstation.nft        firewall example for port 1888
#   /etc/init.d/S50rfidd, /etc/init.d/S60kv610ui  SysV init scripts     (DOORSTATION_INIT sysv)
#   /etc/default/rfidd, /etc/default/kv610ui      their settings, never overwritten (the
#                                                 second also for the systemd unit)
#   /usr/lib/systemd/system/rfidd@.service,
#   /usr/lib/systemd/system/kv610ui.service       systemd units          (DOORSTATION_INIT systemd)
#   /mnt/nand1-2/tormel/sbin/*.sh                 the device scripts
#   /mnt/nand1-2/tormel/conf/defaults/*           factory defaults (what default.sh restores)
#   /mnt/nand1-2/tormel/conf/*                    live settings, only where none exist yet
#   /mnt/sdcard/mg/kv610.conf                     the panel's layout, only where none exists yet
#
# The MQTT bridge (DOORSTATION_BRIDGE), all in the install component "mqtt", so that an image
# without it installs `--component Unspecified`:
#
#   /usr/bin/doorstation-mqtt
#   /etc/doorstation-mqtt.conf                    its settings, 0640, only where none exists yet
#   /usr/share/doorstation/doorstation.acl        mosquitto ACL example for the bridge's topics
#   /etc/init.d/S70doorstation-mqtt               SysV init script      (DOORSTATION_INIT sysv)
#   /etc/default/doorstation-mqtt                 its settings, never overwritten
#   /usr/lib/systemd/system/doorstation-mqtt.service   systemd unit     (DOORSTATION_INIT systemd)
#
# The start-up files name the programs by the prefix given at install time (cmake --install
# --prefix), so they are made from the templates in packaging/ then, not when configuring.

set(DOORSTATION_INIT "sysv;systemd" CACHE STRING
    "Start-up files to install: a list of sysv and systemd, or none")
set(DOORSTATION_SYSTEMD_UNITDIR "" CACHE PATH
    "Where the systemd units go (default: <prefix>/lib/systemd/system)")

set(_ds_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_ds_device ${PROJECT_SOURCE_DIR}/device)
set(_ds_script_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)

foreach(_ds_kind IN LISTS DOORSTATION_INIT)
  if(NOT _ds_kind MATCHES "^(sysv|systemd|none)$")
    message(FATAL_ERROR "DOORSTATION_INIT: unknown kind '${_ds_kind}' (sysv, systemd or none)")
  endif()
endforeach()

# The pictures: kv610ui loads res/*.jpg relative to its working directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/res/ DESTINATION share/kv610ui/res
        FILES_MATCHING PATTERN "*.jpg")

install(PROGRAMS ${_ds_pkg}/common/run-logged DESTINATION libexec/doorstation)
install(FILES ${_ds_pkg}/nftables/doorstation.nft DESTINATION share/doorstation)

# The device scripts and settings. Absolute: the programs call them by these fixed paths.
install(DIRECTORY ${_ds_device}/sbin/ DESTINATION /mnt/nand1-2/tormel/sbin
        FILE_PERMISSIONS ${_ds_script_perms}
        FILES_MATCHING PATTERN "*.sh")
if(IS_DIRECTORY ${_ds_device}/conf/defaults)
  install(DIRECTORY ${_ds_device}/conf/defaults/ DESTINATION /mnt/nand1-2/tormel/conf/defaults)
endif()

# Installs SOURCE as DESTINATION (absolute) unless a file is already there: an installer's
# settings, the panel's layout among them, outlive a reinstall. Optional: PERMISSIONS (default
# rw-r--r--) and COMPONENT.
function(_ds_install_keep source destination)
  cmake_parse_arguments(_keep "" "COMPONENT" "PERMISSIONS" ${ARGN})
  if(NOT _keep_PERMISSIONS)
    set(_keep_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  set(_component)
  if(_keep_COMPONENT)
    set(_component COMPONENT ${_keep_COMPONENT})
  endif()
  get_filename_component(_dir ${destination} DIRECTORY)
  get_filename_component(_name ${destination} NAME)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${destination}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${destination}\")
    else()
      file(INSTALL DESTINATION \"${_dir}\" TYPE FILE RENAME \"${_name}\"
           PERMISSIONS ${_keep_PERMISSIONS} FILES \"${source}\")
    endif()" ${_component})
endfunction()

# Live settings beside the defaults (the card table, rfid_auth, is the building's data and is
# never shipped); the panel's layout lives on the SD card.
file(GLOB _ds_live_conf LIST_DIRECTORIES false ${_ds_device}/conf/*)
foreach(_ds_file IN LISTS _ds_live_conf)
  get_filename_component(_ds_name ${_ds_file} NAME)
  if(_ds_name STREQUAL "kv610.conf")
    _ds_install_keep(${_ds_file} /mnt/sdcard/mg/kv610.conf)
  elseif(NOT _ds_name STREQUAL "rfid_auth")
    _ds_install_keep(${_ds_file} /mnt/nand1-2/tormel/conf/${_ds_name})
  endif()
endforeach()

# Templates from packaging/ filled in at install time with the install prefix (@PREFIX@ in
# DESTINATION stands for it too). Optional: COMPONENT.
function(_ds_install_template source destination mode)
  cmake_parse_arguments(_tmpl "" "COMPONENT" "" ${ARGN})
  set(_component)
  if(_tmpl_COMPONENT)
    set(_component COMPONENT ${_tmpl_COMPONENT})
  endif()
  get_filename_component(_name ${destination} NAME)
  install(CODE "
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(_prefix STREQUAL \"/\")
      set(_prefix \"\")
    endif()
    set(DOORSTATION_BINDIR \"\${_prefix}/bin\")
    set(DOORSTATION_LIBEXECDIR \"\${_prefix}/libexec/doorstation\")
    set(DOORSTATION_PANELDIR \"\${_prefix}/share/kv610ui\")
    set(_made \"${CMAKE_BINARY_DIR}/install-made/${_name}\")
    configure_file(\"${source}\" \"\${_made}\" @ONLY)
    string(REPLACE \"@PREFIX@\" \"\${_prefix}\" _dst \"${destination}\")
    get_filename_component(_dir \"\${_dst}\" DIRECTORY)
    file(INSTALL DESTINATION \"\${_dir}\" TYPE FILE PERMISSIONS ${mode} FILES \"\${_made}\")"
    ${_component})
endfunction()

set(_ds_read_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
_ds_install_template(${_ds_pkg}/busybox/inittab.doorstation
                     @PREFIX@/share/doorstation/inittab.doorstation "${_ds_read_perms}")

if("sysv" IN_LIST DOORSTATION_INIT)
  _ds_install_template(${_ds_pkg}/sysv/S50rfidd /etc/init.d/S50rfidd "${_ds_script_perms}")
  _ds_install_template(${_ds_pkg}/sysv/S60kv610ui /etc/init.d/S60kv610ui "${_ds_script_perms}")
  _ds_install_keep(${_ds_pkg}/sysv/rfidd.default /etc/default/rfidd)
endif()
# kv610ui.service reads the same settings file as the init script.
if("sysv" IN_LIST DOORSTATION_INIT OR "systemd" IN_LIST DOORSTATION_INIT)
  _ds_install_keep(${_ds_pkg}/sysv/kv610ui.default /etc/default/kv610ui)
endif()

if("systemd" IN_LIST DOORSTATION_INIT)
  set(_ds_unitdir "${DOORSTATION_SYSTEMD_UNITDIR}")
  if(_ds_unitdir STREQUAL "")
    set(_ds_unitdir "@PREFIX@/lib/systemd/system")
  endif()
  foreach(_ds_unit rfidd@.service kv610ui.service)
    _ds_install_template(${_ds_pkg}/systemd/${_ds_unit} ${_ds_unitdir}/${_ds_unit}
                         "${_ds_read_perms}")
  endforeach()
endif()

# The MQTT bridge's files, in the component "mqtt" with the program: its settings (0640, they may
# name a password file), its start-up files and the broker's ACL example.
if(DOORSTATION_BRIDGE)
  _ds_install_keep(${_ds_pkg}/common/doorstation-mqtt.conf /etc/doorstation-mqtt.conf
                   PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT mqtt)
  install(FILES ${_ds_pkg}/mosquitto/doorstation.acl DESTINATION share/doorstation COMPONENT mqtt)
  if("sysv" IN_LIST DOORSTATION_INIT)
    _ds_install_template(${_ds_pkg}/sysv/S70doorstation-mqtt /etc/init.d/S70doorstation-mqtt
                         "${_ds_script_perms}" COMPONENT mqtt)
    _ds_install_keep(${_ds_pkg}/sysv/doorstation-mqtt.default /etc/default/doorstation-mqtt
                     COMPONENT mqtt)
  endif()
  if("systemd" IN_LIST DOORSTATION_INIT)
    _ds_install_template(${_ds_pkg}/systemd/doorstation-mqtt.service
                         ${_ds_unitdir}/doorstation-mqtt.service "${_ds_read_perms}" COMPONENT mqtt)
  endif()
endif()
