SUMMARY = "Door station: rfidd, the card-reader daemon, and kv610ui, the dial pad"
DESCRIPTION = "The door station's two programs with the dial pad's pictures, the sample \
device scripts under /mnt/nand1-2/tormel, the panel's layout file and systemd units; the MQTT \
bridge doorstation-mqtt in the package doorstation-mqtt."
LICENSE = "CLOSED"

# The project's repository. Set DOORSTATION_GIT_URI (and DOORSTATION_BRANCH) in local.conf or a
# bbappend; or build a checkout on disk with externalsrc:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-doorstation = "/path/to/doorstation"
DOORSTATION_GIT_URI ??= "git://git.example.invalid/doorstation.git;protocol=ssh"
DOORSTATION_BRANCH ??= "main"
SRC_URI = "${DOORSTATION_GIT_URI};branch=${DOORSTATION_BRANCH}"
SRCREV ?= "${AUTOREV}"
PV = "1.0+git${SRCPV}"
S = "${WORKDIR}/git"

DEPENDS = "jpeg libpng"

inherit cmake pkgconfig systemd

# The MQTT bridge, on by default; it needs mosquitto (meta-networking), sqlite3 and cjson
# (meta-oe), found with pkg-config. PACKAGECONFIG:remove:pn-doorstation = "mqtt" leaves it out.
PACKAGECONFIG ??= "mqtt"
PACKAGECONFIG[mqtt] = "-DDOORSTATION_BRIDGE=ON,-DDOORSTATION_BRIDGE=OFF,mosquitto sqlite3 cjson"

# The card reader's serial device directly under /dev: the instance of rfidd@.service.
DOORSTATION_SERIAL ??= "ttyS0"

# No tests or benchmarks on the target, and no desktop window (SDL) even where the sysroot has
# it. The units go where systemd.bbclass looks for them.
EXTRA_OECMAKE = " \
    -DDOORSTATION_TESTS=OFF \
    -DDOORSTATION_BENCH=OFF \
    -DDOORSTATION_FUZZ=OFF \
    -DDOORSTATION_SDL=OFF \
    -DDOORSTATION_INIT=systemd \
    -DDOORSTATION_SYSTEMD_UNITDIR=${systemd_system_unitdir} \
"

# The bridge in a package of its own, so that a station without it stays small. Its unit is
# not enabled: the broker must be set in /etc/doorstation-mqtt.conf first.
PACKAGES =+ "${PN}-mqtt"
SUMMARY:${PN}-mqtt = "Door station MQTT bridge: card events to MQTT, door and card commands from it"
FILES:${PN}-mqtt = " \
    ${bindir}/doorstation-mqtt \
    ${sysconfdir}/doorstation-mqtt.conf \
    ${systemd_system_unitdir}/doorstation-mqtt.service \
    ${datadir}/doorstation/doorstation.acl \
"
CONFFILES:${PN}-mqtt = "${sysconfdir}/doorstation-mqtt.conf"

SYSTEMD_PACKAGES = "${PN} ${@bb.utils.contains('PACKAGECONFIG', 'mqtt', '${PN}-mqtt', '', d)}"
SYSTEMD_SERVICE:${PN} = "rfidd@${DOORSTATION_SERIAL}.service kv610ui.service"
SYSTEMD_SERVICE:${PN}-mqtt = "doorstation-mqtt.service"
SYSTEMD_AUTO_ENABLE = "enable"
SYSTEMD_AUTO_ENABLE:${PN}-mqtt = "disable"

do_install:append() {
    # The default instance follows the chosen serial device (BitBake fills in the variable).
    sed -i 's|^DefaultInstance=.*|DefaultInstance=${DOORSTATION_SERIAL}|' \
        "${D}${systemd_system_unitdir}/rfidd@.service"
}

FILES:${PN} += " \
    ${libexecdir}/doorstation \
    ${datadir}/kv610ui \
    ${datadir}/doorstation \
    /mnt/nand1-2/tormel \
    /mnt/sdcard/mg \
"

# The device scripts are POSIX sh; the settings below are the installer's once on the device.
RDEPENDS:${PN} += "${VIRTUAL-RUNTIME_base-utils}"
CONFFILES:${PN} = " \
    /mnt/sdcard/mg/kv610.conf \
    /mnt/nand1-2/tormel/conf/rfid_control \
    /mnt/nand1-2/tormel/conf/gpio.conf \
    /etc/default/kv610ui \
"
