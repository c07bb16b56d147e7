SUMMARY = "Door station: rfidd, the card-reader daemon, and kv610ui, the dial pad"
DESCRIPTION = "The door station's two programs with the dial pad's pictures, the sample \
device scripts under /mnt/nand1-2/tormel, the panel's layout file and systemd units."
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

inherit cmake systemd

# The card reader's serial device directly under /dev: the instance of rfidd@.service.
DOORSTATION_SERIAL ??= "ttyS0"

# No tests or benchmarks on the target, and no desktop window: with pkg-config out of the
# picture the toolkit is built without its SDL engine. The units go where systemd.bbclass
# looks for them.
EXTRA_OECMAKE = " \
    -DDOORSTATION_TESTS=OFF \
    -DDOORSTATION_BENCH=OFF \
    -DDOORSTATION_FUZZ=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    -DDOORSTATION_INIT=systemd \
    -DDOORSTATION_SYSTEMD_UNITDIR=${systemd_system_unitdir} \
"

SYSTEMD_SERVICE:${PN} = "rfidd@${DOORSTATION_SERIAL}.service kv610ui.service"
SYSTEMD_AUTO_ENABLE = "enable"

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
