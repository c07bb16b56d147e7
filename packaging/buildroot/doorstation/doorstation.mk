################################################################################
#
# doorstation
#
################################################################################

DOORSTATION_VERSION = 1.0
# This package lives in the project's own tree (packaging/buildroot), so it builds the tree it
# came with. Build directories of a desk build are not copied.
DOORSTATION_SITE = $(realpath $(BR2_EXTERNAL_DOORSTATION_PATH)/../..)
DOORSTATION_SITE_METHOD = local
DOORSTATION_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build
DOORSTATION_LICENSE = PROPRIETARY
DOORSTATION_DEPENDENCIES = jpeg libpng

DOORSTATION_SERIAL = $(call qstrip,$(BR2_PACKAGE_DOORSTATION_SERIAL))

# No tests or benchmarks on the target, and no desktop window (SDL) even when SDL2 is in
# staging.
DOORSTATION_CONF_OPTS = \
	-DDOORSTATION_TESTS=OFF \
	-DDOORSTATION_BENCH=OFF \
	-DDOORSTATION_FUZZ=OFF \
	-DDOORSTATION_SDL=OFF \
	-DDOORSTATION_SYSTEMD_UNITDIR=/usr/lib/systemd/system

# The MQTT bridge finds its libraries with pkg-config.
ifeq ($(BR2_PACKAGE_DOORSTATION_MQTT),y)
DOORSTATION_DEPENDENCIES += host-pkgconf mosquitto sqlite cjson
DOORSTATION_CONF_OPTS += -DDOORSTATION_BRIDGE=ON
else
DOORSTATION_CONF_OPTS += -DDOORSTATION_BRIDGE=OFF
endif

ifeq ($(BR2_INIT_SYSTEMD),y)
DOORSTATION_CONF_OPTS += -DDOORSTATION_INIT=systemd
else ifeq ($(BR2_INIT_SYSV)$(BR2_INIT_BUSYBOX),y)
DOORSTATION_CONF_OPTS += -DDOORSTATION_INIT=sysv
else
DOORSTATION_CONF_OPTS += -DDOORSTATION_INIT=none
endif

# The programs, pictures, scripts and start-up files all come from `cmake --install`
# (cmake-package installs with DESTDIR=$(TARGET_DIR) and the prefix /usr). What is left is the
# choice of serial device. Buildroot enables systemd units with `systemctl preset-all`, which
# for the template unit rfidd@.service enables its default instance.
define DOORSTATION_INSTALL_INIT_SYSV
	$(SED) 's|^RFIDD_SERIAL=.*|RFIDD_SERIAL=$(if $(DOORSTATION_SERIAL),/dev/$(DOORSTATION_SERIAL))|' \
		$(TARGET_DIR)/etc/default/rfidd
endef

# The bridge's unit stays disabled: its broker must be set in /etc/doorstation-mqtt.conf first.
DOORSTATION_MQTT_PRESET = mkdir -p $(TARGET_DIR)/usr/lib/systemd/system-preset && \
	echo 'disable doorstation-mqtt.service' \
	>$(TARGET_DIR)/usr/lib/systemd/system-preset/80-doorstation-mqtt.preset

define DOORSTATION_INSTALL_INIT_SYSTEMD
	$(SED) '$(if $(DOORSTATION_SERIAL),s|^DefaultInstance=.*|DefaultInstance=$(DOORSTATION_SERIAL)|,/^DefaultInstance=/d)' \
		$(TARGET_DIR)/usr/lib/systemd/system/rfidd@.service
	$(if $(BR2_PACKAGE_DOORSTATION_MQTT),$(DOORSTATION_MQTT_PRESET))
endef

$(eval $(cmake-package))
