include $(sort $(wildcard $(BR2_EXTERNAL_DOORSTATION_PATH)/*/*.mk))
