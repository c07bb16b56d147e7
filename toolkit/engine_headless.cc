// kvgui: engine_headless (being written)
